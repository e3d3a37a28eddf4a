// The log-mel features the families' graph tests feed their encoders: the front end's
// band-major output of some test audio, and a run of its frames laid out frame-major.
#pragma once

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/mel_frontend.h"
#include "speech/include/transcribe.h"

namespace speech_test {

// Band-major features of `audio`, their frame count in `frames`.
inline std::vector<float> band_major_features(const transcribe::MelFrontend& frontend,
                                              const std::vector<float>& audio, int& frames) {
  std::vector<float> mel;
  int bins = 0;
  EXPECT_EQ(frontend.compute(audio.data(), audio.size(), mel, bins, frames, 1), TRANSCRIBE_OK);
  return mel;
}

// Frames [first, first + n) of band-major features of `total` frames, bins fastest.
inline std::vector<float> frame_major(const std::vector<float>& mel, int bins, int total, int first, int n) {
  std::vector<float> x(static_cast<size_t>(bins) * n);
  for (int f = 0; f < n; ++f)
    for (int b = 0; b < bins; ++b)
      x[static_cast<size_t>(f) * bins + b] = mel[static_cast<size_t>(b) * total + first + f];
  return x;
}

}  // namespace speech_test
