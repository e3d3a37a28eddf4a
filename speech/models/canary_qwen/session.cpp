/*
 * Opens canary_qwen sessions through the shared causal-LM session code and narrows the shared
 * compute-context and scheduler helpers to this family's types.
 */
#include "speech/models/canary_qwen/session.h"

#include "speech/core/causal_lm_session.h"
#include "speech/models/canary_qwen/model.h"

namespace transcribe::canary_qwen {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return open_causal_lm_session<CanaryQwenSession, CanaryQwenModel>(
      model, &canary_qwen_arch_ops, params, false, kInitialKvPositions, "canary_qwen", out);
}

// The size arrives in MiB and is passed on in bytes, so 16 becomes 16777216; a context that cannot
// be made is reported as TRANSCRIBE_ERR_GGUF_LOAD.
transcribe_status new_compute_ctx(CanaryQwenSession& session, size_t mib) {
  return transcribe::new_compute_ctx(session, mib * 1048576) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_scheduler(CanaryQwenSession& session, const CanaryQwenModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::canary_qwen
