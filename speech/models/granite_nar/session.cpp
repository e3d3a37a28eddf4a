/*
 * Creates a session through the shared family factory, passing the arch's ops table and a callback
 * in which the environment can change the new session's encoder and decoder flash flags, both
 * false by default.
 */
#include "speech/models/granite_nar/session.h"

#include <memory>

#include "speech/core/env.h"
#include "speech/core/family_session.h"
#include "speech/core/session_graph.h"
#include "speech/models/granite_nar/model.h"

namespace transcribe::granite_nar {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return new_family_session<GraniteNarSession>(
      model, &granite_speech_nar_arch_ops, params, out, [](GraniteNarSession& session) {
        apply_flash_env(session.encoder_use_flash, session.decoder_use_flash);
        return TRANSCRIBE_OK;
      });
}

}  // namespace transcribe::granite_nar
