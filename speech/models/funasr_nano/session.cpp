#include "speech/models/funasr_nano/session.h"

#include <memory>

#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/models/funasr_nano/model.h"

namespace transcribe::funasr_nano {

FunAsrNanoSession::~FunAsrNanoSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &funasr_nano_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const auto* m = static_cast<const FunAsrNanoModel*>(model);
  auto session = std::make_unique<FunAsrNanoSession>();
  session->model = model;
  apply_session_params(*session, params);
  session->encoder_use_flash = true;
  session->decoder_use_flash = true;
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  const FunAsrNanoHParams& hp = m->hparams;
  if (!causal_lm::kv_init(session->kv, m->selection.primary, kInitialKvPositions, hp.n_kv_heads, hp.head_dim,
                          hp.dec_n_layers, kv_type_for(*session))) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "funasr_nano init_context: KV cache allocation failed (n_ctx=2048, %d kv-heads x %d head-dim x %d "
        "layers) \xE2\x80\x94 out of memory.",
        hp.n_kv_heads, hp.head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

transcribe_status reset_compute_context(FunAsrNanoSession& session, size_t mib) {
  return new_compute_ctx(session, mib * 1048576) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_scheduler(FunAsrNanoSession& session, const FunAsrNanoModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::funasr_nano
