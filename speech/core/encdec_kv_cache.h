// The one-utterance key/value cache of the encoder-decoder families' sessions (canary,
// cohere): made with its size logged, reused while it has the utterance's shape, and the
// element type and encoder cast that a session's flash request asks for.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "speech/core/encdec_decoder.h"

namespace transcribe::encdec {

// kv_type 0 (F32) or 1 (F16); logs "<family> kv_cache: allocated X MB (type) (self: N session x
// L layers, cross: T T_enc x L layers)". Another kv_type is refused after "<family> kv_cache:
// unsupported kv_type=K<detail>".
bool kv_cache_init_logged(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                          int32_t n_layers, int kv_type, const char* family, const char* detail);

// The cache for one utterance of `T_enc` encoder frames and `n_ctx` positions: the session's,
// emptied, when it has that shape; otherwise made afresh by `init`. False when it cannot be.
template <class Init>
bool fresh_kv_cache(KvCache& cache, int32_t n_ctx, int32_t T_enc, Init init) {
  if (cache.buffer != nullptr && cache.T_enc == T_enc && cache.n_ctx == n_ctx && cache.batch == 1) {
    cache.n_past = 0;
    cache.cross_ready = false;
    return true;
  }
  release_kv_cache(cache);
  return init(cache);
}

// The encoder's K/V cast for a session's flash request: on 1, off 0, automatic 43.
int kv_cast_for_flash(int32_t flash_attn);
// The cache's element type for the same request: F32 (0) when off, else F16 (1).
int kv_type_for_flash(int32_t flash_attn);

}  // namespace transcribe::encdec
