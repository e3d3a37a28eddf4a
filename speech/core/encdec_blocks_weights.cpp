/*
 * Fills the per-layer weight structs by looking tensors up by name, together with the types and
 * dimensions each one must have. An encoder layer is one attention and one feed-forward binding; a
 * decoder layer is two attentions and one feed-forward. Failure travels in the lookup's `ok` flag:
 * the loops stop once it is cleared and leave later layers null, so `ok`, not the size of `out`,
 * tells whether the stack is bound.
 */
#include "speech/core/encdec_blocks_weights.h"

#include <string>

namespace transcribe::rotary_encdec {
namespace {

// The pre-norm attention "<prefix><norm>.weight" and "<prefix><attn>.{q,k,v,out}.weight":
// projections from `d` to `width` and back.
struct AttentionSlots {
  // References to the layer's own fields, so that bind_attention writes straight into the struct
  // it was called for.
  ggml_tensor*& norm;
  ggml_tensor*& q;
  ggml_tensor*& k;
  ggml_tensor*& v;
  ggml_tensor*& out;
};
void bind_attention(TensorLookup& t, const std::string& prefix, const char* norm, const char* attn, int64_t d,
                    int64_t width, const AttentionSlots& s) {
  // With prefix "dec.blocks.0." and attn "self_attn" the names start with
  // "dec.blocks.0.self_attn.".
  const std::string a = prefix + attn + ".";
  s.norm = t.get(prefix + norm + ".weight", kF32Types, {d});
  s.q = t.get(a + "q.weight", kMatrixTypes, {d, width});
  s.k = t.get(a + "k.weight", kMatrixTypes, {d, width});
  s.v = t.get(a + "v.weight", kMatrixTypes, {d, width});
  s.out = t.get(a + "out.weight", kMatrixTypes, {width, d});
}

// The pre-norm feed-forward "<prefix>norm_ffn.weight" and "<prefix>ffn.fc{1,2}.*": `d` to
// `inner` values, and `gated` (inner, or its half when gated) back to d.
template <class Layer>
void bind_feed_forward(TensorLookup& t, const std::string& prefix, int64_t d, int64_t inner, int64_t gated,
                       Layer& l) {
  l.norm_ffn = t.get(prefix + "norm_ffn.weight", kF32Types, {d});
  l.fc1_w = t.get(prefix + "ffn.fc1.weight", kMatrixTypes, {d, inner});
  l.fc1_b = t.get(prefix + "ffn.fc1.bias", kF32Types, {inner});
  l.fc2_w = t.get(prefix + "ffn.fc2.weight", kMatrixTypes, {gated, d});
  l.fc2_b = t.get(prefix + "ffn.fc2.bias", kF32Types, {d});
}

}  // namespace

void bind_encoder_layers(TensorLookup& t, int n_layers, int64_t d, int64_t A, int64_t F,
                         std::vector<EncoderLayerWeights>& out) {
  out.assign(static_cast<size_t>(n_layers), {});
  for (int i = 0; i < n_layers && t.ok; ++i) {
    EncoderLayerWeights& l = out[static_cast<size_t>(i)];
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    bind_attention(t, p, "norm_attn", "attn", d, A, {l.norm_attn, l.q, l.k, l.v, l.out});
    bind_feed_forward(t, p, d, F, F, l);
  }
}

void bind_decoder_layers(TensorLookup& t, int n_layers, int64_t D, int64_t G,
                         std::vector<DecoderLayerWeights>& out) {
  out.assign(static_cast<size_t>(n_layers), {});
  for (int i = 0; i < n_layers && t.ok; ++i) {
    DecoderLayerWeights& l = out[static_cast<size_t>(i)];
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    bind_attention(t, p, "norm_self", "self_attn", D, D,
                   {l.norm_self, l.self_q, l.self_k, l.self_v, l.self_out});
    bind_attention(t, p, "norm_cross", "cross_attn", D, D,
                   {l.norm_cross, l.cross_q, l.cross_k, l.cross_v, l.cross_out});
    // fc1 yields value and gate halves whose product is G wide: with G = 512, fc1 is {D, 1024} and
    // fc2 is {512, D}.
    bind_feed_forward(t, p, D, 2 * G, G, l);
  }
}

}  // namespace transcribe::rotary_encdec
