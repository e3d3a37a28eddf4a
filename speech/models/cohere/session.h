// The cohere session: the shared encoder-decoder session, one thread at a time.
#pragma once

#include "speech/core/encdec_session.h"

namespace transcribe::cohere {

using CohereSession = encdec::EncDecSession;

}  // namespace transcribe::cohere
