// The parakeet operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/run.h"
#include "speech/models/parakeet/run_batch.h"
#include "speech/models/parakeet/session.h"
#include "speech/models/parakeet/stream.h"

namespace transcribe {

// Entries are matched to the struct's fields by position, not by name, so their order must follow
// the declaration of transcribe_arch_ops. The closing null leaves the run_validate slot without a
// function.
const transcribe_arch_ops parakeet_arch_ops = {
    "parakeet",
    parakeet::parakeet_load,
    parakeet::parakeet_session_init,
    parakeet::parakeet_run,
    parakeet::parakeet_run_batch,
    parakeet::parakeet_stream_validate,
    parakeet::parakeet_stream_begin,
    parakeet::parakeet_stream_feed,
    parakeet::parakeet_stream_finalize,
    parakeet::parakeet_stream_reset,
    parakeet::parakeet_ext_check,
    nullptr,  // run_validate
};

}  // namespace transcribe
