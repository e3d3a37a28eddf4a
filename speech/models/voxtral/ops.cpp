// The voxtral operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/voxtral/model.h"
#include "speech/models/voxtral/run.h"
#include "speech/models/voxtral/session.h"

namespace transcribe {

const transcribe_arch_ops voxtral_arch_ops = {
    "voxtral", voxtral::load, voxtral::session_init, voxtral::run, voxtral::run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    nullptr,  // ext_check
    nullptr,  // run_validate
};

}  // namespace transcribe
