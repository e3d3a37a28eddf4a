// The moonshine_streaming operation table: offline and batched runs, and the stream with
// its "MSST" extension record.
#include "speech/core/arch_ops.h"
#include "speech/models/moonshine_streaming/model.h"

namespace transcribe {

const transcribe_arch_ops moonshine_streaming_arch_ops = {
    "moonshine_streaming",
    moonshine_streaming::load,
    moonshine_streaming::session_init,
    moonshine_streaming::run,
    moonshine_streaming::run_batch,
    moonshine_streaming::stream_validate,
    moonshine_streaming::stream_begin,
    moonshine_streaming::stream_feed,
    moonshine_streaming::stream_finalize,
    moonshine_streaming::stream_reset,
    moonshine_streaming::ext_check,
    nullptr,  // run_validate
};

}  // namespace transcribe
