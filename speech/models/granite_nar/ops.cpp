// The granite NAR operation table: load, sessions and single runs only. Without streaming
// slots the core answers stream requests with status 2; without an extension check it
// refuses every run extension.
#include "speech/core/arch_ops.h"
#include "speech/models/granite_nar/model.h"
#include "speech/models/granite_nar/session.h"

namespace transcribe {

const transcribe_arch_ops granite_speech_nar_arch_ops = offline_arch_ops(
    "granite_speech_nar", granite_nar::load, granite_nar::session_init, granite_nar::run, nullptr);

}  // namespace transcribe
