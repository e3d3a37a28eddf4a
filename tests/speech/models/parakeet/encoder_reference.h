// A plain double-precision encoder of the parakeet family, written from the model's
// definition with loops only, to check the ggml graph against.
#pragma once

#include <vector>

namespace transcribe::parakeet {
struct ParakeetModel;
}

namespace parakeet_test {

// mel: band-major [bands][frames]. Returns T' rows of d_model values. prompt < 0: none.
std::vector<double> reference_encoder(const transcribe::parakeet::ParakeetModel& model,
                                      const std::vector<float>& mel, int n_frames, int prompt);

}  // namespace parakeet_test
