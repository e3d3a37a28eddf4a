// The qwen3_asr operation table: offline runs only, no streaming, no extension records.
#include "speech/core/arch_ops.h"
#include "speech/models/qwen3_asr/model.h"
#include "speech/models/qwen3_asr/run.h"
#include "speech/models/qwen3_asr/session.h"

namespace transcribe {

const transcribe_arch_ops qwen3_asr_arch_ops = offline_arch_ops(
    "qwen3_asr", qwen3_asr::load, qwen3_asr::session_init, qwen3_asr::run, qwen3_asr::run_batch);

}  // namespace transcribe
