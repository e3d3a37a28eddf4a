// The canary session: the shared encoder-decoder session with its compute helpers, one
// thread at a time.
#pragma once

#include "speech/core/encdec_session.h"
#include "speech/core/session_graph.h"

namespace transcribe::canary {

using CanarySession = encdec::EncDecSession;
using encdec::ensure_scheduler;
using encdec::new_compute_ctx;
using transcribe::abort_requested;
using transcribe::allocate_graph;
using transcribe::compute_graph;

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

}  // namespace transcribe::canary
