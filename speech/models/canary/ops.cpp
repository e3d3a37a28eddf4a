// The canary operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/canary/model.h"
#include "speech/models/canary/run.h"
#include "speech/models/canary/session.h"

namespace transcribe {

// The session slot takes this table's own address as a template argument; naming it inside its own
// initializer is fine because nothing reads its value there.
const transcribe_arch_ops canary_arch_ops =
    offline_arch_ops("canary", canary::load, encdec::session_slot<canary::CanaryModel, &canary_arch_ops>,
                     canary::run, canary::run_batch);

}  // namespace transcribe
