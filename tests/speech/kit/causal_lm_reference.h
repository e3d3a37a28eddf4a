#pragma once
// A plain double-precision reference, written with loops from the model's definition, of
// the causal language-model decoder the audio-language families share (RMS norms,
// grouped-query attention with per-head q/k norms and split-half rotary embedding, SwiGLU,
// tied head), to check their ggml decoder graphs against.

#include <cstdint>
#include <vector>

struct ggml_tensor;

namespace speech_test {

struct CausalLmReferenceLayer {
  const ggml_tensor* norm_attn = nullptr;
  const ggml_tensor* norm_ffn = nullptr;
  const ggml_tensor* q = nullptr;
  const ggml_tensor* k = nullptr;
  const ggml_tensor* v = nullptr;
  const ggml_tensor* o = nullptr;
  const ggml_tensor* q_norm = nullptr;  // null: no per-head query/key norms
  const ggml_tensor* k_norm = nullptr;
  const ggml_tensor* gate = nullptr;
  const ggml_tensor* up = nullptr;
  const ggml_tensor* down = nullptr;
};

struct CausalLmReference {
  std::vector<CausalLmReferenceLayer> layers;
  const ggml_tensor* token_embd = nullptr;  // [H, V], also the head unless `output` is given
  const ggml_tensor* output = nullptr;
  const ggml_tensor* output_norm = nullptr;
  int hidden = 0;
  int n_heads = 0;
  int n_kv_heads = 0;
  int head_dim = 0;
  int intermediate = 0;
  double rms_norm_eps = 1e-6;
  double rope_theta = 10000.0;
};

// A family's decoder as the reference reads it: its layers (fields named as the core's
// decoder layer), token table and output norm, and its geometry.
template <class Weights>
CausalLmReference causal_lm_reference(const Weights& w, int hidden, int n_heads, int n_kv_heads, int head_dim,
                                      int intermediate, double rms_norm_eps, double rope_theta) {
  CausalLmReference r;
  for (const auto& l : w.dec_layers)
    r.layers.push_back(
        {l.norm_attn, l.norm_ffn, l.q, l.k, l.v, l.o, l.q_norm, l.k_norm, l.gate, l.up, l.down});
  r.token_embd = w.token_embd;
  r.output_norm = w.output_norm;
  r.hidden = hidden;
  r.n_heads = n_heads;
  r.n_kv_heads = n_kv_heads;
  r.head_dim = head_dim;
  r.intermediate = intermediate;
  r.rms_norm_eps = rms_norm_eps;
  r.rope_theta = rope_theta;
  return r;
}

// Logits (V values) of the last of the T input rows (H values each, row-major) at
// positions 0 … T−1.
std::vector<double> reference_causal_lm_last_logits(const CausalLmReference& model,
                                                    const std::vector<double>& x);
// Logits of every input row, row-major.
std::vector<double> reference_causal_lm_logits(const CausalLmReference& model, const std::vector<double>& x);

// Token-embedding rows of `ids`, row-major.
std::vector<double> reference_token_embeddings(const ggml_tensor* token_embd,
                                               const std::vector<int32_t>& ids);

}  // namespace speech_test
