#include "tests/speech/kit/causal_lm_keys.h"

namespace speech_test {

void set_causal_lm_keys(GgufFixture& g, const std::string& prefix, const CausalLmKeys& k) {
  g.set_u32(prefix + "n_layers", static_cast<uint32_t>(k.layers));
  g.set_u32(prefix + "hidden_size", static_cast<uint32_t>(k.hidden));
  g.set_u32(prefix + "intermediate_size", static_cast<uint32_t>(k.intermediate));
  g.set_u32(prefix + "n_heads", static_cast<uint32_t>(k.heads));
  g.set_u32(prefix + "n_kv_heads", static_cast<uint32_t>(k.kv_heads));
  g.set_u32(prefix + "head_dim", static_cast<uint32_t>(k.head_dim));
  if (!k.activation.empty()) g.set_str(prefix + k.activation_key, k.activation);
  g.set_f32(prefix + "rms_norm_eps", k.rms_norm_eps);
  g.set_f32(prefix + "rope_theta", k.rope_theta);
  g.set_u32(prefix + "max_position_embeddings", static_cast<uint32_t>(k.max_positions));
  if (k.tied.has_value()) g.set_bool(prefix + "tie_word_embeddings", *k.tied);
  g.set_u32(prefix + "vocab_size", static_cast<uint32_t>(k.vocab));
}

}  // namespace speech_test
