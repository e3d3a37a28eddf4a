// The moonshine operation table: offline runs only; no streaming, no extension records.
#include "speech/core/arch_ops.h"
#include "speech/models/moonshine/model.h"

namespace transcribe {

const transcribe_arch_ops moonshine_arch_ops = {
    "moonshine", moonshine::load, moonshine::session_init, moonshine::run, moonshine::run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    nullptr,  // ext_check
    nullptr,  // run_validate
};

}  // namespace transcribe
