// The sensevoice operation table: offline runs only.
#include "speech/core/arch_ops.h"
#include "speech/models/sensevoice/model.h"
#include "speech/models/sensevoice/session.h"

namespace transcribe {

const transcribe_arch_ops sensevoice_arch_ops =
    offline_arch_ops("sensevoice", sensevoice::sensevoice_load, sensevoice::sensevoice_session_init,
                     sensevoice::sensevoice_run, sensevoice::sensevoice_run_batch);

}  // namespace transcribe
