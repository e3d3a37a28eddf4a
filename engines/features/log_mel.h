#pragma once
// Log-mel features of 16 kHz mono samples for the engines whose models take spectra: the
// Kaldi-style filter-bank pipeline (with pre-emphasis) or the plain log-mel pipeline, chosen
// by the configuration alone. Stateless; safe to call from any thread.

#include <span>

#include "engines/features/feature_config.h"

namespace parlen::onnx {

// frames × n_mels; a signal too short for one frame gives zero rows of n_mels columns.
FeatureMatrix compute_log_mel_features(std::span<const float> samples, const FeatureConfig& config);

// Stacks m consecutive rows every n rows (no edge padding): row i = rows i·n … i·n + m − 1.
FeatureMatrix apply_lfr(const FeatureMatrix& features, size_t m, size_t n);
// x ← (x + neg_mean[d]) · inv_stddev[d]; columns beyond either vector are left as they are.
void apply_cmvn(FeatureMatrix& features, std::span<const float> neg_mean, std::span<const float> inv_stddev);

}  // namespace parlen::onnx
