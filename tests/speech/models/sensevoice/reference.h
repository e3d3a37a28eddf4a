// A plain double-precision SenseVoice encoder over the weights of a loaded model, the
// yardstick for the ggml graph.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/sensevoice/model.h"

namespace sensevoice_test {

// Log-probabilities [(T + 4) x V] for T x d_input features and the given prefix ids.
std::vector<double> reference_log_probs(const transcribe::sensevoice::SenseVoiceModel& model,
                                        const std::vector<float>& features, int frames, int32_t language_id,
                                        int32_t textnorm_id);

}  // namespace sensevoice_test
