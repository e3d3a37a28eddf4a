// The canary_qwen operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/canary_qwen/model.h"
#include "speech/models/canary_qwen/run.h"
#include "speech/models/canary_qwen/session.h"

namespace transcribe {

// Connects this family's load, session and run functions to the shared interface; each
// CanaryQwenModel is constructed with this table's address.
const transcribe_arch_ops canary_qwen_arch_ops = offline_arch_ops(
    "canary_qwen", canary_qwen::load, canary_qwen::session_init, canary_qwen::run, canary_qwen::run_batch);

}  // namespace transcribe
