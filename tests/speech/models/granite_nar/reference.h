// Plain double-precision references of the granite NAR network, written with loops from the
// model's definition, to check the ggml graphs against. Rows are row-major: one row of
// `width` values per frame, token or slot.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/granite_nar/model.h"
#include "tests/speech/kit/reference_ops.h"

namespace granite_nar_test {

using Rows = std::vector<double>;

struct EncoderReference {
  Rows cat;         // N rows of E * N_l
  Rows ctc_logits;  // N rows of O
  Rows blank;       // N values
  Rows bpe_logits;  // N rows of B
  // Layer 0 after feed-forward 1, attention, convolution and feed-forward 2: N rows of E each.
  Rows layer0_steps[4];
  Rows layer0_out;  // N rows of E
};

// `features`: N rows of 2 x mel bins.
EncoderReference reference_encoder(const transcribe::granite_nar::GraniteNarModel& m,
                                   const std::vector<float>& features, int32_t n_frames);

// Audio embeddings (n_windows x q rows of T) from the concatenated encoder layers.
Rows reference_projector(const transcribe::granite_nar::GraniteNarModel& m, const std::vector<float>& cat,
                         int32_t n_frames);

// Logits (one row of V per slot) over the audio rows (T values each) followed by the slots.
Rows reference_decoder(const transcribe::granite_nar::GraniteNarModel& m, const std::vector<float>& audio,
                       int32_t n_audio, const std::vector<int32_t>& slots);

// Largest difference relative to the reference's largest magnitude (at least 1).
inline constexpr auto relative_error = speech_test::ref::max_relative_difference;

}  // namespace granite_nar_test
