// Tiny sortformer diarizers written as GGUF at test time: random weights for comparing the
// graphs with the reference, or a designed network that tells two tones apart, so that a
// recording of the tones in turn has known speakers and boundaries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/speech/kit/tensor_specs.h"

namespace sortformer_test {

struct TinySortformer {
  int32_t mels = 16;
  int32_t channels = 2;
  int32_t d = 8;
  int32_t heads = 2;
  int32_t ff = 12;
  int32_t kernel = 3;
  int32_t layers = 2;
  int32_t tf_d = 8;
  int32_t tf_heads = 2;
  int32_t tf_ff = 12;
  int32_t tf_layers = 2;
  int32_t speakers = 4;
  int32_t frame_hop = 1280;
  int32_t chunk_len = 6;
  int32_t spkcache_len = 8;
  int32_t fifo_len = 4;
  int32_t update_period = 4;
  int matrix_type = 0;  // ggml type of the matrices
  // Two tones, speaker 1 at about 180 Hz and speaker 2 at about 1.8 kHz, each frame seen on
  // its own: the probabilities follow the audio frame by frame.
  bool designed = false;
  std::string prefix;  // tensor names prefix (an embedded diarizer)
  uint32_t seed = 11;
};

using TensorSpec = speech_test::TensorSpec;

std::vector<TensorSpec> tensors(const TinySortformer& m);
// The diarizer's own keys (also those a parakeet file embedding it carries).
void write_keys(const TinySortformer& m, speech_test::GgufFixture& g);
// Adds the tensors to a fixture.
void add_tensors(std::vector<TensorSpec> specs, speech_test::GgufFixture& g);

bool write_gguf(const TinySortformer& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit_keys = {},
                const std::function<void(std::vector<TensorSpec>&)>& edit_tensors = {});

// Frequencies the designed network hears as speaker 1 and speaker 2.
constexpr double kToneOne = 177.0;
constexpr double kToneTwo = 1843.0;

// A 16 kHz recording of (frequency or 0 for silence, seconds) parts, with faint noise.
std::vector<float> tones(const std::vector<std::pair<double, double>>& parts, uint32_t seed = 5);

}  // namespace sortformer_test
