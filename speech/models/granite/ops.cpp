// The granite operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/granite/model.h"
#include "speech/models/granite/prompt.h"
#include "speech/models/granite/run.h"
#include "speech/models/granite/session.h"

namespace transcribe {

const transcribe_arch_ops granite_speech_arch_ops = {
    "granite_speech",
    granite::load,
    granite::session_init,
    granite::run,
    granite::run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    nullptr,  // ext_check
    granite::run_validate,
};

}  // namespace transcribe
