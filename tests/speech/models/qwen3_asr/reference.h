// Plain double-precision references of the qwen3_asr network, written with loops from the
// model's definition, to check the ggml graphs against.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/qwen3_asr/model.h"
#include "tests/speech/kit/reference_ops.h"

namespace qwen3_asr_test {

using Rows = std::vector<double>;  // row-major: rows of `width` values

// Audio embeddings (T_enc rows of output_dim) of an utterance whose features are `mel`,
// n_mels rows of n_frames.
Rows reference_audio_embeddings(const transcribe::qwen3_asr::QwenAsrModel& m, const std::vector<float>& mel,
                                int n_frames);

// Decoder input rows of a prompt: token embeddings with the audio rows from `prefix` on.
Rows reference_prompt_rows(const transcribe::qwen3_asr::QwenAsrModel& m, const std::vector<int32_t>& prompt,
                           int prefix, const Rows& audio);

// Logits (vocab_size values) of the last of the input rows at positions 0, 1, ...
Rows reference_last_logits(const transcribe::qwen3_asr::QwenAsrModel& m, const Rows& inputs);

// Largest difference relative to the reference's largest magnitude (at least 1).
inline constexpr auto relative_error = speech_test::ref::max_relative_difference;

}  // namespace qwen3_asr_test
