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
  const speech_test::CausalLmReference model =
      speech_test::causal_lm_reference(w, hp.hidden_size, hp.n_heads, hp.n_kv_heads, hp.head_dim,
                                       hp.intermediate_size, hp.rms_norm_eps, hp.rope_theta);
  return speech_test::reference_causal_lm_last_logits(model, input);
}

}  // namespace canary_qwen_test
