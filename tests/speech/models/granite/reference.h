// Plain double-precision references of the granite network, written with loops from the
// model's definition, to check the ggml graphs against.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/granite/model.h"
#include "tests/speech/kit/reference_ops.h"

namespace granite_test {

using Rows = std::vector<double>;  // row-major: rows of `width` values

// Encoder output (n rows of E_p) of n stacked feature rows of I values. The batch norms
// use their raw statistics, not the folded pair.
Rows reference_encoder(const transcribe::granite::GraniteModel& m, const std::vector<float>& rows, int n);

// Audio embeddings (n_windows * q rows of T) of n encoder rows of E_p values.
Rows reference_projector(const transcribe::granite::GraniteModel& m, const Rows& encoder, int n);

// Logits (one row of V per position) of the decoder over the given input rows (T values
// each, before the embedding multiplier) at positions 0, 1, ...
Rows reference_decoder_logits(const transcribe::granite::GraniteModel& m, const Rows& inputs);

// Decoder input rows of a prompt: token embeddings with the audio rows at prefix ...
Rows reference_prompt_rows(const transcribe::granite::GraniteModel& m, const std::vector<int32_t>& prompt,
                           int prefix, const Rows& audio);

// Largest difference relative to the reference's largest magnitude (at least 1).
inline constexpr auto relative_error = speech_test::ref::max_relative_difference;

}  // namespace granite_test
