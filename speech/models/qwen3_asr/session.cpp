#include "speech/models/qwen3_asr/session.h"

#include <memory>

#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/models/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {

QwenAsrSession::~QwenAsrSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &qwen3_asr_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<QwenAsrSession>();
  session->model = model;
  apply_session_params(*session, params);
  session->encoder_use_flash = false;
  session->decoder_use_flash = true;
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  const auto* m = static_cast<const QwenAsrModel*>(model);
  const QwenAsrHParams& hp = m->hparams;
  if (!causal_lm::kv_init(session->kv, m->selection.primary, kInitialKvPositions, hp.dec_n_kv_heads,
                          hp.head_dim, hp.dec_n_layers, kv_type_for(*session))) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d "
               "layers) \xE2\x80\x94 out of memory.",
               kInitialKvPositions, hp.dec_n_kv_heads, hp.head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

transcribe_status new_compute_ctx(QwenAsrSession& session, size_t mib) {
  return transcribe::new_compute_ctx(session, mib * 1024 * 1024) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_scheduler(QwenAsrSession& session, const QwenAsrModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::qwen3_asr
