// Decoder prompts of the audio-language families' graph tests: token ids with audio
// placeholders after a prefix and the audio rows that stand in for them, and the host inputs of
// a batched prefill graph over several such prompts, of a one-graph prefill over one, and of
// the one-token step after it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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

// Positions 0 to `n` - 1.
std::vector<int32_t> positions_from_zero(int n);
// The causal mask of `n` rows over `n` positions.
std::vector<ggml_fp16_t> causal_mask(int n);
// One step's mask over `positions` cache rows that sees rows 0 to `pos`.
std::vector<ggml_fp16_t> step_mask(int positions, int pos);

// Sets a one-graph prefill's positions 0 to `T` - 1 and its causal mask over them.
template <class Graph>
void upload_positions_and_causal_mask(const Graph& g, int T) {
  const std::vector<int32_t> pos = positions_from_zero(T);
  const std::vector<ggml_fp16_t> mask = causal_mask(T);
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

// Sets a one-graph prefill's inputs: the prompt's `ids`, its `audio` rows, the positions 0 on
// and the causal mask.
template <class Graph>
void upload_prefill(const Graph& g, const std::vector<int32_t>& ids, const std::vector<float>& audio) {
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
  upload_positions_and_causal_mask(g, static_cast<int>(ids.size()));
}

// Sets a one-token step's inputs: `token` at position `pos`, written to cache row `pos`, seeing
// rows 0 to `pos` of a cache of `positions` rows.
template <class Graph>
void upload_step(const Graph& g, int32_t token, int32_t pos, int positions) {
  const int64_t row = pos;
  const std::vector<ggml_fp16_t> mask = step_mask(positions, pos);
  ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
  ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
  ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
}

// The one-row argmax a graph computed into `argmax`.
int32_t read_argmax(ggml_tensor* argmax);

// Expects the argmax a graph computed into `argmax` to be the index of the largest of `logits`.
template <class Value>
void expect_argmax_of(ggml_tensor* argmax, const std::vector<Value>& logits) {
  EXPECT_EQ(read_argmax(argmax),
            static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
}

}  // namespace speech_test
