// The session the audio-language families with a causal-LM decoder share, and its start:
// the caller's parameters, an encoder flash choice, a decoder that asks for flash attention,
// the environment's overrides, then one key/value cache of the first size.
#pragma once

#include <cstdint>
#include <memory>

#include "speech/core/arch_ops.h"
#include "speech/core/causal_lm.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/core/model.h"
#include "speech/core/session_graph.h"

namespace transcribe {

// What such a session keeps between runs: the one-utterance cache, the batched cache and
// the shape it was made for, and a flash choice per stack. The family's
// session adds its own host buffers. One thread at a time.
struct CausalLmSession : transcribe_session {
  ~CausalLmSession() override {
    causal_lm::kv_free(kv);
    causal_lm::kv_free(kv_batched);
  }

  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t kv_batched_n = 0;         // sequences the batched cache was made for; 0 before
  int32_t kv_batched_capacity = 0;  // positions per sequence
  bool encoder_use_flash = false;
  bool decoder_use_flash = true;
};

// The cache's heads, head width and layers.
struct CacheDims {
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t n_layers = 0;
};

// `out` is set only on success; a cache that cannot be made logs "<family> init_context:
// KV cache allocation failed (...)" and gives status 7.
template <class Session>
transcribe_status init_causal_lm_session(transcribe_model* model, ggml_backend_t backend,
                                         const transcribe_session_params* params, bool encoder_flash,
                                         int32_t positions, const CacheDims& dims, const char* family,
                                         transcribe_session** out) {
  auto session = std::make_unique<Session>();
  session->model = model;
  apply_session_params(*session, params);
  session->encoder_use_flash = encoder_flash;
  session->decoder_use_flash = true;
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  if (!causal_lm::kv_init(session->kv, backend, positions, dims.n_kv_heads, dims.head_dim, dims.n_layers,
                          kv_type_for(*session))) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
        "\xE2\x80\x94 out of memory.",
        family, positions, dims.n_kv_heads, dims.head_dim, dims.n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

// The cache of a decoder whose hyperparameters name its n_kv_heads, head_dim and
// dec_n_layers.
template <class HParams>
CacheDims decoder_cache_dims(const HParams& hp) {
  return {hp.n_kv_heads, hp.head_dim, hp.dec_n_layers};
}

// A family's session_init: status 2 when `model` or `out` is missing or the model is not of
// the family whose table is `ops`; otherwise the session init_causal_lm_session makes on the
// model's primary backend, its cache of `positions` shaped by the model's decoder.
template <class Session, class Model>
transcribe_status open_causal_lm_session(transcribe_model* model, const transcribe_arch_ops* ops,
                                         const transcribe_session_params* params, bool encoder_flash,
                                         int32_t positions, const char* family, transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != ops) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const auto* m = static_cast<const Model*>(model);
  return init_causal_lm_session<Session>(model, m->selection.primary, params, encoder_flash, positions,
                                         decoder_cache_dims(m->hparams), family, out);
}

}  // namespace transcribe
