/*
 * Hands session creation to the shared encoder-decoder template, giving it canary's model type and
 * the address of its operation table.
 */
#include "speech/models/canary/session.h"

#include "speech/models/canary/model.h"

namespace transcribe::canary {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return encdec::new_session<CanaryModel>(model, &canary_arch_ops, params, out);
}

}  // namespace transcribe::canary
