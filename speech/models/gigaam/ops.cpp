// The gigaam operation table: offline runs only.
#include "speech/core/arch_ops.h"
#include "speech/models/gigaam/model.h"
#include "speech/models/gigaam/session.h"

namespace transcribe {

const transcribe_arch_ops gigaam_arch_ops = {
    "gigaam", gigaam::gigaam_load, gigaam::gigaam_session_init, gigaam::gigaam_run, gigaam::gigaam_run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    nullptr,  // ext_check
    nullptr,  // run_validate
};

}  // namespace transcribe
