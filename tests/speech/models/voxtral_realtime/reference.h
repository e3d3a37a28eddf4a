// Plain double-precision references of the voxtral_realtime network, written with loops
// from the model's definition, to check the ggml graphs against.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/voxtral_realtime/model.h"
#include "tests/speech/kit/reference_ops.h"

namespace realtime_test {

using Rows = std::vector<double>;  // row-major: rows of `width` values

// Audio embeddings (rows of hidden_size) of `frames` columns of band-major features.
Rows reference_audio_embeddings(const transcribe::voxtral_realtime::Model& m, const std::vector<float>& mel,
                                int frames);

// Encoder frames after the two causal convolutions (rows of d_model).
Rows reference_embedder(const transcribe::voxtral_realtime::Model& m, const std::vector<float>& mel,
                        int frames);

// The conditioned feed-forward norm weights, rows of hidden_size per layer.
Rows reference_ada_scale(const transcribe::voxtral_realtime::Model& m, int n_delay);

// Logits (one row of vocab_size per position) of the decoder over the tokens plus the audio
// rows at positions 0, 1, ... with the feed-forward norms conditioned on `n_delay`.
Rows reference_decoder_logits(const transcribe::voxtral_realtime::Model& m, const std::vector<int32_t>& ids,
                              const Rows& audio, int n_delay);

// Largest difference relative to the reference's largest magnitude (at least 1).
inline constexpr auto relative_error = speech_test::ref::max_relative_difference;

}  // namespace realtime_test
