#include "speech/core/gguf_load.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "speech/core/gguf_meta.h"
#include "speech/core/log.h"
#include "speech/core/weights.h"

namespace transcribe {

transcribe_status load_fail(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  log_printf(TRANSCRIBE_LOG_ERROR, "%s", buffer);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status gguf_kv_require_int_clamped(const gguf_context* g, const char* key, const char* family,
                                              int32_t& field) {
  uint32_t v = 0;
  const transcribe_status st = gguf_kv_require_u32(g, key, family, &v);
  if (st == TRANSCRIBE_OK)
    field = v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int32_t>(v);
  return st;
}

transcribe_status gguf_kv_require_int_bits(const gguf_context* g, const char* key, const char* family,
                                           int32_t& field) {
  uint32_t v = 0;
  const transcribe_status st = gguf_kv_require_u32(g, key, family, &v);
  if (st == TRANSCRIBE_OK) std::memcpy(&field, &v, sizeof field);
  return st;
}

ggml_tensor* TensorLookup::get(const char* name, TensorTypes types, std::initializer_list<int64_t> ne) {
  if (!ok) return nullptr;
  ggml_tensor* t =
      lookup_tensor_checked(ctx, name, types.data(), types.size(), ne.begin(), ne.size(), family);
  if (t == nullptr) ok = false;
  return t;
}

}  // namespace transcribe
