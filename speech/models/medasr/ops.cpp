// The medasr operation table: offline runs only.
#include "speech/core/arch_ops.h"
#include "speech/models/medasr/model.h"
#include "speech/models/medasr/session.h"

namespace transcribe {

const transcribe_arch_ops medasr_arch_ops = offline_arch_ops(
    "medasr", medasr::medasr_load, medasr::medasr_session_init, medasr::medasr_run, medasr::medasr_run_batch);

}  // namespace transcribe
