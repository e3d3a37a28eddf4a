#include "speech/models/canary_qwen/session.h"

#include <memory>

#include "speech/core/causal_lm_session.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/models/canary_qwen/model.h"

namespace transcribe::canary_qwen {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &canary_qwen_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const auto* m = static_cast<const CanaryQwenModel*>(model);
  const CanaryQwenHParams& hp = m->hparams;
  return init_causal_lm_session<CanaryQwenSession>(
      model, m->selection.primary, params, false, kInitialKvPositions,
      {hp.n_kv_heads, hp.head_dim, hp.dec_n_layers}, "canary_qwen", out);
}

transcribe_status new_compute_ctx(CanaryQwenSession& session, size_t mib) {
  return transcribe::new_compute_ctx(session, mib * 1048576) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_scheduler(CanaryQwenSession& session, const CanaryQwenModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::canary_qwen
