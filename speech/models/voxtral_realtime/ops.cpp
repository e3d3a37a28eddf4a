// The voxtral_realtime operation table.
#include "speech/core/arch_ops.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/run.h"
#include "speech/models/voxtral_realtime/session.h"
#include "speech/models/voxtral_realtime/stream.h"

namespace transcribe {

// Entries match the fields of transcribe_arch_ops by position, so a slot added there needs one
// here at the same place. model_of also compares this object's address, so the family must keep a
// single table.
const transcribe_arch_ops voxtral_realtime_arch_ops = {
    "voxtral_realtime",
    voxtral_realtime::load,
    voxtral_realtime::session_init,
    voxtral_realtime::run,
    voxtral_realtime::run_batch,
    voxtral_realtime::stream_validate,
    voxtral_realtime::stream_begin,
    voxtral_realtime::stream_feed,
    voxtral_realtime::stream_finalize,
    voxtral_realtime::stream_reset,
    voxtral_realtime::ext_check,
    nullptr,  // run_validate
};

}  // namespace transcribe
