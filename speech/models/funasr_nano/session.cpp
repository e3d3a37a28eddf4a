/*
 * Opens sessions and supplies what their graphs run on: a compute context replaced for each new
 * graph, and a scheduler kept from one graph to the next.
 */
#include "speech/models/funasr_nano/session.h"

#include "speech/core/causal_lm_session.h"
#include "speech/models/funasr_nano/model.h"

namespace transcribe::funasr_nano {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return open_causal_lm_session<FunAsrNanoSession, FunAsrNanoModel>(
      model, &funasr_nano_arch_ops, params, true, kInitialKvPositions, "funasr_nano", out);
}

transcribe_status reset_compute_context(FunAsrNanoSession& session, size_t mib) {
  // Sizes are given in MiB, so 16 asks for 16777216 bytes. Tensors of the previous graph must not
  // be used after this call.
  return new_compute_ctx(session, mib * 1048576) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_scheduler(FunAsrNanoSession& session, const FunAsrNanoModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::funasr_nano
