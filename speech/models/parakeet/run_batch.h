// The run_batch slot: several utterances through one batched encoder pass.
#pragma once

#include <cstdint>

#include "speech/include/transcribe.h"

struct transcribe_session;

namespace transcribe::parakeet {

transcribe_status parakeet_run_batch(transcribe_session* session, const float* const* samples,
                                     const int32_t* n_samples, int32_t count,
                                     const transcribe_run_params* params);

}  // namespace transcribe::parakeet
