// The voxtral operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/voxtral/model.h"
#include "speech/models/voxtral/run.h"
#include "speech/models/voxtral/session.h"

namespace transcribe {

// Binds voxtral's load, session and run functions into the table that VoxtralModel passes to its
// FamilyModel base.
const transcribe_arch_ops voxtral_arch_ops =
    offline_arch_ops("voxtral", voxtral::load, voxtral::session_init, voxtral::run, voxtral::run_batch);

}  // namespace transcribe
