// A plain double-precision streaming Moonshine over the weights of a loaded model: the
// yardstick for the ggml graphs.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/moonshine_streaming/model.h"
#include "tests/speech/models/moonshine/reference.h"

namespace streaming_test {

using moonshine_test::Matrix;

// Encoder frames [T_enc][d] of samples that are a whole number of input frames.
Matrix reference_encoder(const transcribe::moonshine_streaming::MoonshineStreamingModel& model,
                         const std::vector<float>& samples);
// Adapted frames [T][D] of encoder frames whose absolute indexes start at `first`.
Matrix reference_adapter(const transcribe::moonshine_streaming::MoonshineStreamingModel& model,
                         const Matrix& frames, int first);
moonshine_test::DecoderView decoder_view(
    const transcribe::moonshine_streaming::MoonshineStreamingModel& model);

}  // namespace streaming_test
