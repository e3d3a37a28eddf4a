// The cohere session: the shared encoder-decoder session, one thread at a time.
#pragma once

#include "speech/core/encdec_session.h"

namespace transcribe::cohere {

using CohereSession = encdec::EncDecSession;

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::cohere
