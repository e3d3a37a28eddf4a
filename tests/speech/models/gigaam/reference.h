// A plain double-precision GigaAM encoder over the weights of a loaded model.
#pragma once

#include <vector>

#include "speech/models/gigaam/model.h"

namespace gigaam_test {

// Encoder rows [T_enc][d_model] for mel features of num_mels rows of `frames` values.
std::vector<std::vector<double>> reference_encoder(const transcribe::gigaam::GigaamModel& model,
                                                   const std::vector<float>& mel, int frames);

}  // namespace gigaam_test
