/*
 * Writes a decoder's sizes and options into a GGUF fixture as typed keys, each name appended
 * directly to the prefix, which must therefore bring its own trailing dot.
 */
#include "tests/speech/kit/causal_lm_keys.h"

namespace speech_test {

void set_causal_lm_keys(GgufFixture& g, const std::string& prefix, const CausalLmSizes& s,
                        const CausalLmOptions& o) {
  g.set_u32(prefix + "n_layers", static_cast<uint32_t>(s.layers));
  g.set_u32(prefix + "hidden_size", static_cast<uint32_t>(s.hidden));
  g.set_u32(prefix + "intermediate_size", static_cast<uint32_t>(s.intermediate));
  g.set_u32(prefix + "n_heads", static_cast<uint32_t>(s.heads));
  g.set_u32(prefix + "n_kv_heads", static_cast<uint32_t>(s.kv_heads));
  g.set_u32(prefix + "head_dim", static_cast<uint32_t>(s.head_dim));
  if (!o.activation.empty()) g.set_str(prefix + o.activation_key, o.activation);
  g.set_f32(prefix + "rms_norm_eps", o.rms_norm_eps);
  g.set_f32(prefix + "rope_theta", o.rope_theta);
  g.set_u32(prefix + "max_position_embeddings", static_cast<uint32_t>(s.max_positions));
  // Tests for presence, not truth: a tied value of false still writes the key, and only an empty
  // optional leaves it out.
  if (o.tied.has_value()) g.set_bool(prefix + "tie_word_embeddings", *o.tied);
  g.set_u32(prefix + "vocab_size", static_cast<uint32_t>(s.vocab));
}

}  // namespace speech_test
