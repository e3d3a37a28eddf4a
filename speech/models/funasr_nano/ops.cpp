// The funasr_nano operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/funasr_nano/model.h"
#include "speech/models/funasr_nano/run.h"
#include "speech/models/funasr_nano/session.h"

namespace transcribe {

// The extern declaration in model.h gives this const table external linkage; without that include,
// other source files could not link to it.
const transcribe_arch_ops funasr_nano_arch_ops = offline_arch_ops(
    "funasr_nano", funasr_nano::load, funasr_nano::session_init, funasr_nano::run, funasr_nano::run_batch);

}  // namespace transcribe
