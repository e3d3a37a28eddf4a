#include "speech/models/granite/session.h"

#include <memory>

#include "speech/core/env.h"
#include "speech/models/granite/model.h"

namespace transcribe::granite {
namespace {

constexpr size_t kSchedulerGraphSize = 32768;

}  // namespace

GraniteSession::~GraniteSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &granite_speech_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<GraniteSession>();
  session->model = model;
  apply_session_params(*session, params);
  session->use_flash = true;
  session->flash_forced = false;
  apply_flash_env(session->flash_forced, session->use_flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

bool ensure_scheduler(GraniteSession& session, const GraniteModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, kSchedulerGraphSize);
}

}  // namespace transcribe::granite
