#include "speech/models/cohere/session.h"

#include "speech/models/cohere/model.h"

namespace transcribe::cohere {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &cohere_asr_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return encdec::init_session(model, static_cast<const CohereModel*>(model)->selection, params, out);
}

}  // namespace transcribe::cohere
