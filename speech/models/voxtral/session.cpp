/*
 * Opens a voxtral session through the shared causal-LM opener and makes its scheduler from the
 * backends the model selected. Both functions just supply voxtral's types, operations table and
 * sizes to shared code.
 */
#include "speech/models/voxtral/session.h"

#include "speech/core/causal_lm_session.h"
#include "speech/models/voxtral/model.h"

namespace transcribe::voxtral {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return open_causal_lm_session<VoxtralSession, VoxtralModel>(model, &voxtral_arch_ops, params, true,
                                                              kInitialKvPositions, "voxtral", out);
}

bool ensure_scheduler(VoxtralSession& session, const VoxtralModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

}  // namespace transcribe::voxtral
