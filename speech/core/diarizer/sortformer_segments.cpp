/*
 * Turns frame probabilities into speaker segments by scanning each speaker's column on its own, so
 * segments of different speakers may overlap.
 */
#include "speech/core/diarizer/sortformer_segments.h"

#include <cmath>
#include <limits>

#include "speech/core/model.h"

namespace transcribe::sortformer {

void sortformer_probs_to_segments(transcribe_session* session, const float* probs, int32_t n_frames,
                                  int32_t S, double ms_per_frame, float threshold) {
  if (session == nullptr || S < 1 || n_frames < 0 || (n_frames > 0 && probs == nullptr)) return;
  for (int32_t s = 0; s < S; ++s) {
    int32_t start = -1;
    // Runs one step past the last frame, which counts as inactive and closes a run still open.
    // With threshold 0.5 and 80 ms frames, 0.2, 0.9, 0.8 gives [80, 240).
    for (int32_t i = 0; i <= n_frames; ++i) {
      const bool active = i < n_frames && probs[static_cast<size_t>(i) * S + s] > threshold;
      if (active && start < 0) start = i;
      if (active || start < 0) continue;
      SpeakerSegmentResult seg;
      seg.t0_ms = static_cast<int64_t>(std::llround(start * ms_per_frame));
      seg.t1_ms = static_cast<int64_t>(std::llround(i * ms_per_frame));
      seg.speaker = s + 1;
      // NaN marks that no score was computed.
      seg.score = std::numeric_limits<float>::quiet_NaN();
      session->speaker_segments.push_back(seg);
      start = -1;
    }
  }
}

}  // namespace transcribe::sortformer
