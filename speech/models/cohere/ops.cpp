// The cohere-asr operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/cohere/model.h"
#include "speech/models/cohere/run.h"
#include "speech/models/cohere/session.h"

namespace transcribe {

// Puts the cohere load, session, run and batched-run entries into one table; the session slot is
// given this table's own address.
const transcribe_arch_ops cohere_asr_arch_ops = offline_arch_ops(
    "cohere_asr", cohere::load, encdec::session_slot<cohere::CohereModel, &cohere_asr_arch_ops>, cohere::run,
    cohere::run_batch);

}  // namespace transcribe
