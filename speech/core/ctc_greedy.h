// Greedy CTC decoding shared by the CTC-headed families: the best id of each frame, runs
// collapsed, blanks dropped.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe {

// The tokens a frame-synchronous decoder (CTC or transducer) emitted, with the encoder frame
// of each.
struct TokenEmissions {
  std::vector<int32_t> ids;
  std::vector<int32_t> frames;
};

struct CtcEmission {
  int32_t id = 0;
  int32_t frame = 0;  // the frame that started the run
};

// Index of the largest of `n` values (the first of equal maxima); 0 when n < 2.
int32_t ctc_frame_argmax(const float* values, int32_t n);

// Over `frames` rows of `vocab` scores: an id is emitted where it differs from the previous
// frame's best id and is not `blank`, so a run collapses and a blank splits two runs.
std::vector<CtcEmission> ctc_greedy_collapse(const float* scores, int32_t frames, int32_t vocab,
                                             int32_t blank);

}  // namespace transcribe
