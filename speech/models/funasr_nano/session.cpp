#include "speech/models/funasr_nano/session.h"

#include <memory>

#include "speech/core/causal_lm_session.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/models/funasr_nano/model.h"

namespace transcribe::funasr_nano {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &funasr_nano_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const auto* m = static_cast<const FunAsrNanoModel*>(model);
  const FunAsrNanoHParams& hp = m->hparams;
  return init_causal_lm_session<FunAsrNanoSession>(
      model, m->selection.primary, params, true, kInitialKvPositions,
      {hp.n_kv_heads, hp.head_dim, hp.dec_n_layers}, "funasr_nano", out);
}

transcribe_status reset_compute_context(FunAsrNanoSession& session, size_t mib) {
  return new_compute_ctx(session, mib * 1048576) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_scheduler(FunAsrNanoSession& session, const FunAsrNanoModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::funasr_nano
