#pragma once
// Tensors a model makes beside its weights (folded batch norms, promoted copies): the
// context that describes them and the buffer that holds their data, owned together.

#include "ggml-cpp.h"
#include "speech/core/teardown.h"

namespace transcribe {

struct TensorStore {
  // The buffer before the context that describes it, as the destructor does too (members
  // are destroyed in reverse order); assigning a new store would free the context first.
  void release() {
    buffer.reset();
    ctx.reset();
  }

  ggml_context_ptr ctx;
  contained_buffer_ptr buffer;
};

}  // namespace transcribe
