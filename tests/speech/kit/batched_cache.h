// A batched key/value cache shaped as a loaded model's decoder, for the graph tests of the
// families whose hyperparameters name its n_kv_heads, head_dim and dec_n_layers.
#pragma once

#include <cstdint>

#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_session.h"

namespace speech_test {

// `n_seq` sequences of `n_ctx` positions on the model's primary backend, its element type
// `kv_type` as kv_init_batched takes it; false when it cannot be made.
template <class Model>
bool init_batched_cache(transcribe::causal_lm::KvCache& kv, const Model& m, int32_t n_ctx, int32_t n_seq,
                        int32_t kv_type) {
  const transcribe::CacheDims d = transcribe::decoder_cache_dims(m.hparams);
  return transcribe::causal_lm::kv_init_batched(kv, m.selection.primary, n_ctx, d.n_kv_heads, d.head_dim,
                                                d.n_layers, n_seq, kv_type);
}

}  // namespace speech_test
