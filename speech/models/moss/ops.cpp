// The moss operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/moss/model.h"
#include "speech/models/moss/run.h"
#include "speech/models/moss/session.h"

namespace transcribe {

// Binds the "moss" name to its load, session setup, single run and batch run functions.
const transcribe_arch_ops moss_arch_ops =
    offline_arch_ops("moss", moss::load, moss::session_init, moss::run, moss::run_batch);

}  // namespace transcribe
