#pragma once
// The tensor table of the FastConformer's subsampling front, which the conformer encoder
// fixtures share: three stride-2 3x3 convolutions (the last two each behind a pointwise one),
// every kernel with its bias, and the projection of the `bins` x `channels` left onto `d`.

#include <cstdint>

#include "tests/speech/kit/tensor_specs.h"

namespace speech_test {

// Adds "enc.pre_encode.*" in a fixed order, so that the seeds, and with them the values,
// stay the same from run to run; the convolution kernels are stored as `kind`.
void subsampling_front_specs(TensorSpecBuilder& b, int64_t channels, int64_t bins, int64_t d,
                             TensorSpecBuilder::Kind kind = TensorSpecBuilder::kConv);

}  // namespace speech_test
