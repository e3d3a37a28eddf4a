// The sortformer operation table: one recording at a time, no batched runs, no streams.
#include "speech/core/arch_ops.h"
#include "speech/models/sortformer/model.h"

namespace transcribe {

const transcribe_arch_ops sortformer_arch_ops = {
    "sortformer",
    sortformer::sortformer_load,
    sortformer::sortformer_session_init,
    sortformer::sortformer_run,
    nullptr,  // run_batch
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    sortformer::sortformer_ext_check,
    sortformer::sortformer_run_validate,
};

}  // namespace transcribe
