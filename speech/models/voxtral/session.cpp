#include "speech/models/voxtral/session.h"

#include <memory>

#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/models/voxtral/model.h"

namespace transcribe::voxtral {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &voxtral_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = static_cast<const VoxtralModel*>(model);
  const VoxtralHParams& hp = m->hparams;
  return init_causal_lm_session<VoxtralSession>(
      model, m->selection.primary, params, true, kInitialKvPositions,
      {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers}, "voxtral", out);
}

bool ensure_scheduler(VoxtralSession& session, const VoxtralModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::voxtral
