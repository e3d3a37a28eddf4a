// The whisper operation table. Streaming slots are empty: the core answers streaming
// requests on whisper models as not implemented.
#include "speech/core/arch_ops.h"
#include "speech/models/whisper/model.h"
#include "speech/models/whisper/run.h"
#include "speech/models/whisper/session.h"

namespace transcribe {

const transcribe_arch_ops whisper_arch_ops = {
    "whisper",
    whisper::whisper_load,
    whisper::whisper_session_init,
    whisper::whisper_run,
    whisper::whisper_run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    whisper::whisper_ext_check,
    whisper::whisper_run_validate,
};

}  // namespace transcribe
