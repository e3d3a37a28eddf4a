#include "speech/models/granite_nar/session.h"

#include <memory>

#include "speech/core/env.h"
#include "speech/core/session_graph.h"
#include "speech/models/granite_nar/model.h"

namespace transcribe::granite_nar {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &granite_speech_nar_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<GraniteNarSession>();
  session->model = model;
  apply_session_params(*session, params);
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar
