#pragma once
// The building blocks of the feature pipelines: analysis windows and the mel filter matrix,
// both in 32-bit floats.

#include <cstddef>
#include <vector>

#include "engines/features/feature_config.h"

namespace parlen::onnx {

// Hann is periodic, Hamming symmetric.
std::vector<float> make_window(WindowKind kind, size_t length);

// n_mels rows of n_fft/2 + 1 triangular weights on the 1127·ln(1 + f/700) mel scale, edges on
// fractional FFT bins, not normalised by width.
FeatureMatrix build_mel_filterbank(size_t n_mels, size_t n_fft, float sample_rate, float f_min, float f_max);

}  // namespace parlen::onnx
