#include "speech/models/qwen3_asr/session.h"

#include <memory>

#include "speech/core/causal_lm_session.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/models/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &qwen3_asr_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = static_cast<const QwenAsrModel*>(model);
  const QwenAsrHParams& hp = m->hparams;
  return init_causal_lm_session<QwenAsrSession>(
      model, m->selection.primary, params, false, kInitialKvPositions,
      {hp.dec_n_kv_heads, hp.head_dim, hp.dec_n_layers}, "qwen3_asr", out);
}

transcribe_status new_compute_ctx(QwenAsrSession& session, size_t mib) {
  return transcribe::new_compute_ctx(session, mib * 1024 * 1024) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_scheduler(QwenAsrSession& session, const QwenAsrModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::qwen3_asr
