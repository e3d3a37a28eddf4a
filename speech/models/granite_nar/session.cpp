#include "speech/models/granite_nar/session.h"

#include <memory>

#include "speech/core/env.h"
#include "speech/models/granite_nar/model.h"

namespace transcribe::granite_nar {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &granite_speech_nar_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<GraniteNarSession>();
  session->model = model;
  if (params != nullptr) {
    session->n_threads = params->n_threads;
    session->flash_attn = params->flash_attn;
    session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
  }
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar
