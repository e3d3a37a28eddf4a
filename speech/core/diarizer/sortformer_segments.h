// Speaker segments from the diarizer's frame probabilities.
#pragma once

#include <cstdint>

struct transcribe_session;

namespace transcribe::sortformer {

// probs: n_frames rows of S values. Every maximal run of frames whose probability for a
// speaker is above `threshold` becomes one segment [round(a * ms), round(b * ms)) of that
// speaker (numbered from 1), appended in speaker order, then time order.
void sortformer_probs_to_segments(transcribe_session* session, const float* probs, int32_t n_frames,
                                  int32_t S, double ms_per_frame, float threshold);

}  // namespace transcribe::sortformer
