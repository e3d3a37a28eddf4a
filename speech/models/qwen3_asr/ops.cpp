// The qwen3_asr operation table: offline runs only, no streaming, no extension records.
#include "speech/core/arch_ops.h"
#include "speech/models/qwen3_asr/model.h"
#include "speech/models/qwen3_asr/run.h"
#include "speech/models/qwen3_asr/session.h"

namespace transcribe {

const transcribe_arch_ops qwen3_asr_arch_ops = {
    "qwen3_asr", qwen3_asr::load, qwen3_asr::session_init, qwen3_asr::run, qwen3_asr::run_batch,
    nullptr,  // stream_validate
    nullptr,  // stream_begin
    nullptr,  // stream_feed
    nullptr,  // stream_finalize
    nullptr,  // stream_reset
    nullptr,  // ext_check
    nullptr,  // run_validate
};

}  // namespace transcribe
