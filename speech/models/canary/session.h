// The canary session: the shared encoder-decoder session, one thread at a time.
#pragma once

#include "speech/core/encdec_session.h"

namespace transcribe::canary {

using CanarySession = encdec::EncDecSession;

}  // namespace transcribe::canary
