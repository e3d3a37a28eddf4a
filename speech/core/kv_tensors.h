// The four flat tensors of an encoder-decoder key/value cache (self keys, self values, cross
// keys, cross values) in one zero-filled buffer on a backend, as the whisper, rotary and
// attention encoder-decoder caches keep them.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

// Where a cache keeps its context, its buffer and its four tensors in the order above.
struct KvSlots {
  ggml_context** ctx;
  ggml_backend_buffer_t* buffer;
  ggml_tensor** tensors[4];
};

enum class KvTensorsResult { kMade, kNoContext, kNoBuffer };

// Self tensors of `self_n` elements and cross tensors of `cross_n`, of `type`, named `names` in
// that order. `who` prefixes the failure messages ("<who>: ggml_init failed", "<who>: buffer
// alloc failed"); null keeps them quiet. The slots are written only when the tensors are made.
KvTensorsResult make_kv_tensors(ggml_backend_t backend, ggml_type type, int64_t self_n, int64_t cross_n,
                                const char* const (&names)[4], const char* who, const KvSlots& slots);

}  // namespace transcribe
