/*
 * Looks up the decoder's tensors by name and stores the pointers in its weight record, passing the
 * accepted types and expected shape with each lookup. The stack function binds the position table
 * and embedding norm first, then hands each layer to the layer function. Neither returns a status,
 * so the caller must check t.ok before using the record.
 */
#include "speech/core/encdec_decoder_weights.h"

#include <cstdio>
#include <string>

namespace transcribe::encdec {

void bind_decoder_layer(TensorLookup& t, const DecoderLayerNames& names, int64_t D, int64_t F, int index,
                        DecoderLayerWeights& l) {
  char prefix[128];
  // With "dec.layer.%d." and index 3 the prefix is "dec.layer.3.", so "norm1" gives
  // "dec.layer.3.norm1.weight". A prefix over 127 characters would be cut.
  std::snprintf(prefix, sizeof prefix, names.layer, index);
  using L = DecoderLayerWeights;
  auto norm = [&](const char* part, ggml_tensor* L::*w, ggml_tensor* L::*b) {
    l.*w = t.get(std::string(prefix) + part + ".weight", kF32Types, {D});
    l.*b = t.get(std::string(prefix) + part + ".bias", kF32Types, {D});
  };
  auto linear = [&](const std::string& part, ggml_tensor* L::*w, ggml_tensor* L::*b, int64_t in,
                    int64_t out) {
    // Shapes are in ggml order, input width first: with D = 1024 and F = 4096, ff_in is [1024,
    // 4096] with a bias of 4096.
    l.*w = t.get(prefix + part + ".weight", kMatrixTypes, {in, out});
    l.*b = t.get(prefix + part + ".bias", kF32Types, {out});
  };
  const std::string attn_out = names.attn_out;
  norm(names.norm_self, &L::norm_self_w, &L::norm_self_b);
  linear("self_attn.q", &L::self_q_w, &L::self_q_b, D, D);
  linear("self_attn.k", &L::self_k_w, &L::self_k_b, D, D);
  linear("self_attn.v", &L::self_v_w, &L::self_v_b, D, D);
  linear("self_attn." + attn_out, &L::self_o_w, &L::self_o_b, D, D);
  norm(names.norm_cross, &L::norm_cross_w, &L::norm_cross_b);
  linear("cross_attn.q", &L::cross_q_w, &L::cross_q_b, D, D);
  linear("cross_attn.k", &L::cross_k_w, &L::cross_k_b, D, D);
  linear("cross_attn.v", &L::cross_v_w, &L::cross_v_b, D, D);
  linear("cross_attn." + attn_out, &L::cross_o_w, &L::cross_o_b, D, D);
  norm(names.norm_ff, &L::norm_ff_w, &L::norm_ff_b);
  linear(names.ff_in, &L::ff_in_w, &L::ff_in_b, D, F);
  linear(names.ff_out, &L::ff_out_w, &L::ff_out_b, F, D);
}

void bind_decoder_stack(TensorLookup& t, const DecoderLayerNames& names, const DecoderDims& dims,
                        DecoderWeights& w) {
  const int64_t D = dims.d_model;
  w.pos_enc = t.get("dec.embed.pos_enc", kF32Types, {D, dims.max_position});
  w.embed_norm_w = t.get("dec.embed.norm.weight", kF32Types, {D});
  w.embed_norm_b = t.get("dec.embed.norm.bias", kF32Types, {D});
  // Sized before binding, since each layer is filled in place by reference. If a lookup fails, the
  // loop ends early and later layers keep null pointers.
  w.layers.resize(static_cast<size_t>(dims.n_layers));
  for (int l = 0; l < dims.n_layers && t.ok; ++l) bind_decoder_layer(t, names, D, dims.d_ff, l, w.layers[l]);
}

}  // namespace transcribe::encdec
