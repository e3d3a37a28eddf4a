// The gigaam operation table: offline runs only.
#include "speech/core/arch_ops.h"
#include "speech/models/gigaam/model.h"
#include "speech/models/gigaam/session.h"

namespace transcribe {

const transcribe_arch_ops gigaam_arch_ops = offline_arch_ops(
    "gigaam", gigaam::gigaam_load, gigaam::gigaam_session_init, gigaam::gigaam_run, gigaam::gigaam_run_batch);

}  // namespace transcribe
