#include "tests/speech/models/canary_qwen/qwen_reference.h"

#include "tests/speech/kit/causal_lm_reference.h"

namespace canary_qwen_test {

Rows reference_embeddings(const transcribe::canary_qwen::CanaryQwenWeights& w, int64_t /*H*/,
                          const std::vector<int32_t>& ids) {
  return speech_test::reference_token_embeddings(w.token_embd, ids);
}

std::vector<double> reference_last_logits(const transcribe::canary_qwen::CanaryQwenWeights& w,
                                          const transcribe::canary_qwen::CanaryQwenHParams& hp,
                                          const Rows& input) {
  speech_test::CausalLmReference model;
  for (const auto& l : w.dec_layers)
    model.layers.push_back(
        {l.norm_attn, l.norm_ffn, l.q, l.k, l.v, l.o, l.q_norm, l.k_norm, l.gate, l.up, l.down});
  model.token_embd = w.token_embd;
  model.output_norm = w.output_norm;
  model.hidden = hp.hidden_size;
  model.n_heads = hp.n_heads;
  model.n_kv_heads = hp.n_kv_heads;
  model.head_dim = hp.head_dim;
  model.intermediate = hp.intermediate_size;
  model.rms_norm_eps = hp.rms_norm_eps;
  model.rope_theta = hp.rope_theta;
  return speech_test::reference_causal_lm_last_logits(model, input);
}

}  // namespace canary_qwen_test
