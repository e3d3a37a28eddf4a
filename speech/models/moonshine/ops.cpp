// The moonshine operation table: offline runs only; no streaming, no extension records.
#include "speech/core/arch_ops.h"
#include "speech/models/moonshine/model.h"

namespace transcribe {

const transcribe_arch_ops moonshine_arch_ops = offline_arch_ops(
    "moonshine", moonshine::load, moonshine::session_init, moonshine::run, moonshine::run_batch);

}  // namespace transcribe
