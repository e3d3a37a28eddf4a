#include "speech/models/canary/session.h"

#include "speech/models/canary/model.h"

namespace transcribe::canary {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &canary_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return encdec::init_session(model, static_cast<const CanaryModel*>(model)->selection, params, out);
}

}  // namespace transcribe::canary
