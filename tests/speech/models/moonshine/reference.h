// A plain double-precision Moonshine over the weights of a loaded model: the yardstick
// for the ggml graphs. Slow and simple: the decoder recomputes every position.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/moonshine/model.h"

namespace moonshine_test {

using Matrix = std::vector<std::vector<double>>;  // [time][channel]

// Encoder frames [T_enc][d] of the samples.
Matrix reference_encoder(const transcribe::moonshine::MoonshineModel& model,
                         const std::vector<float>& samples);

// Logits [position][V] of the decoder fed `tokens` from position 0.
Matrix reference_logits(const transcribe::moonshine::MoonshineModel& model, const Matrix& frames,
                        const std::vector<int32_t>& tokens);

// The average over the frames of layer 0's cross-attention values.
std::vector<double> reference_mean_cross_value(const transcribe::moonshine::MoonshineModel& model,
                                               const Matrix& frames);

// Greedy decoding from the start token: the generated ids (end token left out), at most
// the position cap of them; `ended` tells whether the end token came.
std::vector<int32_t> reference_greedy(const transcribe::moonshine::MoonshineModel& model,
                                      const Matrix& frames, bool* ended);

}  // namespace moonshine_test
