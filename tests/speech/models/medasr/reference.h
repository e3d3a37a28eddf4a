// A plain double-precision MedASR encoder and CTC head over the weights of a loaded model.
#pragma once

#include <vector>

#include "speech/models/medasr/model.h"

namespace medasr_test {

// Logits [T_enc][vocab] for frame-major features (frames rows of num_mels values).
std::vector<std::vector<double>> reference_logits(const transcribe::medasr::MedAsrModel& model,
                                                  const std::vector<float>& features, int frames);

}  // namespace medasr_test
