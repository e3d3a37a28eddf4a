/*
 * Creates the cache with its outcome logged, and translates a session's flash request into the
 * cache's element type and the encoder's cast.
 */
#include "speech/core/encdec_kv_cache.h"

#include <string>

#include "ggml.h"
#include "speech/core/log.h"
#include "speech/include/transcribe.h"

namespace transcribe::encdec {

bool kv_cache_init_logged(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                          int32_t n_layers, int kv_type, const char* family, const char* detail) {
  // Refused before anything is allocated, so the cache is left as it was.
  if (kv_type != 0 && kv_type != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d%s", family, kv_type, detail);
    return false;
  }
  const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  const std::string who = std::string(family) + " kv_cache";
  if (!kv_cache_alloc(cache, backend, n_ctx, T_enc, d, n_layers, 1, type, who.c_str())) return false;
  log_printf(
      TRANSCRIBE_LOG_INFO,
      "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
      family, static_cast<double>(kv_cache_bytes(cache)) / 1048576.0, ggml_type_name(type), n_ctx, n_layers,
      T_enc, n_layers);
  return true;
}

// Any value other than on or off is treated as automatic.
int kv_cast_for_flash(int32_t flash_attn) {
  if (flash_attn == TRANSCRIBE_FLASH_ON) return 1;
  if (flash_attn == TRANSCRIBE_FLASH_OFF) return 0;
  return 43;
}

// Only an explicit off selects F32; on and automatic both give F16, at two bytes an element
// instead of four.
int kv_type_for_flash(int32_t flash_attn) {
  return flash_attn == TRANSCRIBE_FLASH_OFF ? 0 : 1;
}

}  // namespace transcribe::encdec
