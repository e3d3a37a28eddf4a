/*
 * Creates a session by passing the model, the cohere operations table and the parameters to the
 * shared encoder-decoder new_session template.
 */
#include "speech/models/cohere/session.h"

#include "speech/models/cohere/model.h"

namespace transcribe::cohere {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return encdec::new_session<CohereModel>(model, &cohere_asr_arch_ops, params, out);
}

}  // namespace transcribe::cohere
