// Loops the double-precision references of the audio-language families share beside
// reference_ops: RMS norm over rows, and the kernel-3 convolution over time that opens their
// audio encoders.
#pragma once

#include <vector>

#include "tests/speech/kit/reference_ops.h"

struct ggml_tensor;

namespace speech_test::ref {

// Over rows of `c` values, with the weight `W` of `c` values.
Rows rms_norm(const Rows& x, int c, const std::vector<double>& W, double eps);

// x [T][in] -> [T_out][out], GELU applied: kernel [out][in][3] at `stride`, `left` zero frames
// before and `right` after.
Rows conv3_gelu(const Rows& x, int T, int in, int out, int stride, int left, int right, const ggml_tensor* w,
                const ggml_tensor* b);

}  // namespace speech_test::ref
