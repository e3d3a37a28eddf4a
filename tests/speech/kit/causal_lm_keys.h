// The keys of a causal-LM decoder as the audio-language fixtures write them under one prefix
// ("stt.<family>.decoder."): its sizes, activation, norms, rotary base, positions, tied head
// and vocabulary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/speech/kit/gguf_fixture.h"

namespace speech_test {

struct CausalLmSizes {
  int32_t layers = 0;
  int32_t hidden = 0;
  int32_t intermediate = 0;
  int32_t heads = 0;
  int32_t kv_heads = 0;
  int32_t head_dim = 0;
  int32_t max_positions = 0;
  int32_t vocab = 0;
};

// The sizes of a fixture that names its decoder's fields as most audio-language fixtures do.
template <class Tiny>
CausalLmSizes decoder_sizes(const Tiny& m, int32_t vocab) {
  return {m.dec_layers, m.hidden,   m.intermediate,  m.dec_heads,
          m.kv_heads,   m.head_dim, m.max_positions, vocab};
}

struct CausalLmOptions {
  float rms_norm_eps = 1e-6f;
  float rope_theta = 10000.0f;
  std::optional<bool> tied = true;  // "tie_word_embeddings"; no key when empty
  // The activation and the key it is written under; no key when `activation` is empty.
  std::string activation = "silu";
  std::string activation_key = "hidden_act";
};

// Writes under `prefix`: n_layers, hidden_size, intermediate_size, n_heads, n_kv_heads,
// head_dim, the activation, rms_norm_eps, rope_theta, max_position_embeddings,
// tie_word_embeddings and vocab_size.
void set_causal_lm_keys(GgufFixture& g, const std::string& prefix, const CausalLmSizes& sizes,
                        const CausalLmOptions& options = {});

}  // namespace speech_test
