// The medasr operation table: offline runs only.
#include "speech/core/arch_ops.h"
#include "speech/models/medasr/model.h"
#include "speech/models/medasr/session.h"

namespace transcribe {

const transcribe_arch_ops medasr_arch_ops = {
    "medasr", medasr::medasr_load, medasr::medasr_session_init, medasr::medasr_run, medasr::medasr_run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    nullptr,  // ext_check
    nullptr,  // run_validate
};

}  // namespace transcribe
