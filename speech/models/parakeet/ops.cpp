// The parakeet operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/run.h"
#include "speech/models/parakeet/run_batch.h"
#include "speech/models/parakeet/session.h"

namespace transcribe {

const transcribe_arch_ops parakeet_arch_ops = {
    "parakeet",
    parakeet::parakeet_load,
    parakeet::parakeet_session_init,
    parakeet::parakeet_run,
    parakeet::parakeet_run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    nullptr,  // ext_check
    nullptr,  // run_validate
};

}  // namespace transcribe
