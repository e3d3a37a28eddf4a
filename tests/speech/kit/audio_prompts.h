// Decoder prompts of the audio-language families' graph tests: token ids with audio
// placeholders after a prefix and the audio rows that stand in for them, and the host inputs of
// a batched prefill graph over several such prompts.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace speech_test {

struct AudioPrompt {
  std::vector<int32_t> ids;
  std::vector<double> audio;  // n_audio rows of the decoder's width
  int n_audio = 0;
};

// `prefix`, then `n_audio` copies of `placeholder`, then `suffix`; seeded audio rows of `width`.
AudioPrompt make_audio_prompt(const std::vector<int32_t>& prefix, int32_t placeholder, int n_audio,
                              const std::vector<int32_t>& suffix, int width, uint32_t seed);

// Inputs of one batched prefill: every prompt in its own `positions` rows (ids padded with 0),
// its audio rows from `prefix` on with the text mask 0 there, each row's cache row its position,
// the causal mask, and each prompt's last row.
struct BatchedPrefillInputs {
  std::vector<int32_t> ids, positions, last;
  std::vector<float> audio, text_mask;
  std::vector<int64_t> kv_rows;
  std::vector<ggml_fp16_t> mask;
};

BatchedPrefillInputs batched_prefill_inputs(const std::vector<AudioPrompt>& prompts, int positions,
                                            int prefix, int width);

// Sets the inputs on a batched prefill graph's tensors of the same names.
template <class Graph>
void upload_batched_prefill(const Graph& g, const BatchedPrefillInputs& in) {
  ggml_backend_tensor_set(g.ids, in.ids.data(), 0, in.ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio, in.audio.data(), 0, in.audio.size() * sizeof(float));
  ggml_backend_tensor_set(g.text_mask, in.text_mask.data(), 0, in.text_mask.size() * sizeof(float));
  ggml_backend_tensor_set(g.positions, in.positions.data(), 0, in.positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.mask, in.mask.data(), 0, in.mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.kv_idx, in.kv_rows.data(), 0, in.kv_rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.last_row, in.last.data(), 0, in.last.size() * sizeof(int32_t));
}

}  // namespace speech_test
