// Plain double-precision references of the voxtral network, written with loops from the
// model's definition, to check the ggml graphs against.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/voxtral/model.h"
#include "tests/speech/kit/reference_ops.h"

namespace voxtral_test {

using Rows = std::vector<double>;  // row-major: rows of `width` values

// Audio embeddings (D rows of hidden_size) of one chunk: `frames` columns of the band-major
// features starting at column `first`, `total` columns in all.
Rows reference_audio_embeddings(const transcribe::voxtral::VoxtralModel& m, const std::vector<float>& mel,
                                int total, int first, int frames);

// Logits (one row of vocab_size per position) of the decoder over the given input rows
// (hidden_size values each) at positions 0, 1, ...
Rows reference_decoder_logits(const transcribe::voxtral::VoxtralModel& m, const Rows& inputs);

// Decoder input rows of a prompt: token embeddings with the audio rows at prefix ...
Rows reference_prompt_rows(const transcribe::voxtral::VoxtralModel& m, const std::vector<int32_t>& prompt,
                           int prefix, const Rows& audio);

// Largest difference relative to the reference's largest magnitude (at least 1).
inline constexpr auto relative_error = speech_test::ref::max_relative_difference;

}  // namespace voxtral_test
