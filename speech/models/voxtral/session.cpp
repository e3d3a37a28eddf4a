#include "speech/models/voxtral/session.h"

#include <memory>

#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/models/voxtral/model.h"

namespace transcribe::voxtral {

VoxtralSession::~VoxtralSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &voxtral_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<VoxtralSession>();
  session->model = model;
  apply_session_params(*session, params);
  session->encoder_use_flash = true;
  session->decoder_use_flash = true;
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  const auto* m = static_cast<const VoxtralModel*>(model);
  const VoxtralHParams& hp = m->hparams;
  if (!causal_lm::kv_init(session->kv, m->selection.primary, kInitialKvPositions, hp.dec_n_kv_heads,
                          hp.dec_head_dim, hp.dec_n_layers, kv_type_for(*session))) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "voxtral init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d "
               "layers) \xE2\x80\x94 out of memory.",
               kInitialKvPositions, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

bool ensure_scheduler(VoxtralSession& session, const VoxtralModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::voxtral
