/*
 * Binds the shared causal-LM session helpers to this family's session and model types and its
 * starting cache size; each function forwards one call and adapts its arguments or result.
 */
#include "speech/models/qwen3_asr/session.h"

#include "speech/core/causal_lm_session.h"
#include "speech/models/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return open_causal_lm_session<QwenAsrSession, QwenAsrModel>(model, &qwen3_asr_arch_ops, params, false,
                                                              kInitialKvPositions, "qwen3_asr", out);
}

transcribe_status new_compute_ctx(QwenAsrSession& session, size_t mib) {
  // Qualified, since the plain name would call this function again; 8 MiB is passed on as 8388608
  // bytes.
  return transcribe::new_compute_ctx(session, mib * 1024 * 1024) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_scheduler(QwenAsrSession& session, const QwenAsrModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::qwen3_asr
