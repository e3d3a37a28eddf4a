/*
 * Builds a cache's four tensors as descriptors in a small context, then gives them memory in one
 * backend buffer and zeroes it. Ownership passes to the caller's slots after the last step that
 * can fail; until then an early return frees the context.
 */
#include "speech/core/kv_tensors.h"

#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "speech/core/log.h"

namespace transcribe {

KvTensorsResult make_kv_tensors(ggml_backend_t backend, ggml_type type, int64_t self_n, int64_t cross_n,
                                const char* const (&names)[4], const char* who, const KvSlots& slots) {
  // The context holds descriptors alone (no_alloc is true), so four tensor overheads plus some
  // slack suffice whatever self_n and cross_n are.
  ggml_init_params params{4 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context_ptr ctx(ggml_init(params));
  if (ctx == nullptr) {
    if (who != nullptr) log_printf(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", who);
    return KvTensorsResult::kNoContext;
  }
  ggml_context* c = ctx.get();
  ggml_tensor* t[4] = {ggml_new_tensor_1d(c, type, self_n), ggml_new_tensor_1d(c, type, self_n),
                       ggml_new_tensor_1d(c, type, cross_n), ggml_new_tensor_1d(c, type, cross_n)};
  for (int i = 0; i < 4; ++i) ggml_set_name(t[i], names[i]);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(c, backend);
  if (buffer == nullptr) {
    if (who != nullptr) log_printf(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", who);
    return KvTensorsResult::kNoBuffer;
  }
  ggml_backend_buffer_clear(buffer, 0);
  *slots.ctx = ctx.release();
  *slots.buffer = buffer;
  for (int i = 0; i < 4; ++i) *slots.tensors[i] = t[i];
  return KvTensorsResult::kMade;
}

}  // namespace transcribe
