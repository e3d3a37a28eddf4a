#pragma once
// A ggml context that holds tensor descriptions only: their data lives in backend buffers
// or in the buffers a graph allocator places them in.

#include <cstddef>

#include "ggml-cpp.h"

namespace transcribe {

// Null when ggml cannot make the context.
inline ggml_context_ptr metadata_context(size_t bytes) {
  return ggml_context_ptr(ggml_init(ggml_init_params{bytes, nullptr, /*no_alloc=*/true}));
}

}  // namespace transcribe
