/*
 * Looks up the model's tensors by name, allowed types and shape and stores the handles in the
 * weights record. The walk goes through encoder, projector and decoder, with shapes that follow
 * from the hyperparameters, so these must be filled in first. All lookups share one object whose
 * ok flag is tested after each group or layer; the first failed test ends the load and leaves the
 * record partly filled.
 */
#include "speech/models/granite/weights.h"

#include <cstdio>
#include <string>

#include "ggml.h"
#include "speech/core/gguf_load.h"

namespace transcribe::granite {
namespace {

constexpr const char* kFamily = "granite";

// format must hold one %d for the layer, and suffix is appended as it is:
// "proj.qformer.blocks.%d.", 2 and "ffn.up.weight" give "proj.qformer.blocks.2.ffn.up.weight".
std::string layer_name(const char* format, int layer, const char* suffix) {
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, format, layer);
  return std::string(prefix) + suffix;
}

// "<layer><kind>_attn.{q,k,v,out}.{weight,bias}" and "<layer>norm_<kind>_attn.{weight,bias}";
// the key and value matrices read `kv_width` wide rows.
void bind_qformer_attention(TensorLookup& t, int l, const char* kind, int64_t Q, int64_t kv_width,
                            GraniteQFormerAttention& a) {
  // Works in two steps: kind replaces the %s, then layer_name puts the prefix in front. For
  // "cross" in layer 0, "%s_attn.q.weight" becomes "proj.qformer.blocks.0.cross_attn.q.weight".
  auto name = [&](const char* format) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, format, kind);
    return layer_name("proj.qformer.blocks.%d.", l, suffix);
  };
  // ggml lists the input width first, so {kv_width, Q} is a matrix from kv_width to Q, and each
  // projection's bias has its output width.
  a.q_w = t.get(name("%s_attn.q.weight"), kMatrixTypes, {Q, Q});
  a.q_b = t.get(name("%s_attn.q.bias"), kF32Types, {Q});
  a.k_w = t.get(name("%s_attn.k.weight"), kMatrixTypes, {kv_width, Q});
  a.k_b = t.get(name("%s_attn.k.bias"), kF32Types, {Q});
  a.v_w = t.get(name("%s_attn.v.weight"), kMatrixTypes, {kv_width, Q});
  a.v_b = t.get(name("%s_attn.v.bias"), kF32Types, {Q});
  a.out_w = t.get(name("%s_attn.out.weight"), kMatrixTypes, {Q, Q});
  a.out_b = t.get(name("%s_attn.out.bias"), kF32Types, {Q});
  a.norm_w = t.get(name("norm_%s_attn.weight"), kF32Types, {Q});
  a.norm_b = t.get(name("norm_%s_attn.bias"), kF32Types, {Q});
}

void bind_qformer_layer(TensorLookup& t, const GraniteHParams& hp, int l, GraniteQFormerLayer& q) {
  const int64_t Q = hp.proj_hidden, Qi = hp.proj_intermediate, Ep = hp.proj_encoder_hidden;
  auto name = [l](const char* suffix) { return layer_name("proj.qformer.blocks.%d.", l, suffix); };
  bind_qformer_attention(t, l, "self", Q, Q, q.sa);
  // The queries keep width Q while keys and values are computed from vectors of width Ep, so only
  // the k and v matrices differ in shape from the self attention.
  bind_qformer_attention(t, l, "cross", Q, Ep, q.ca);
  q.ffn_up_w = t.get(name("ffn.up.weight"), kMatrixTypes, {Q, Qi});
  q.ffn_up_b = t.get(name("ffn.up.bias"), kF32Types, {Qi});
  q.ffn_down_w = t.get(name("ffn.down.weight"), kMatrixTypes, {Qi, Q});
  q.ffn_down_b = t.get(name("ffn.down.bias"), kF32Types, {Q});
  q.ffn_norm_w = t.get(name("norm_ffn.weight"), kF32Types, {Q});
  q.ffn_norm_b = t.get(name("norm_ffn.bias"), kF32Types, {Q});
}

void bind_decoder_layer(TensorLookup& t, const GraniteHParams& hp, int l, GraniteDecoderLayer& d) {
  // The head counts are widened first so that the products are 64-bit. With fewer key/value heads
  // kvw is smaller than qw: 32 query heads and 8 key/value heads of size 128 give 4096 and 1024.
  const int64_t qw = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
  const int64_t kvw = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
  causal_lm::bind_decoder_layer(t, layer_name("dec.blocks.%d.", l, ""),
                                {hp.dec_hidden, qw, kvw, hp.dec_intermediate, 0}, d);
}

}  // namespace

transcribe_status load_tensors(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  TensorLookup t{ctx, kFamily};
  const int64_t I = hp.enc_input_dim, E = hp.enc_hidden, O = hp.enc_output_dim;
  const int64_t Q = hp.proj_hidden, T = hp.dec_hidden, V = hp.vocab_size;
  w.input_linear_w = t.get("enc.input_linear.weight", kMatrixTypes, {I, E});
  w.input_linear_b = t.get("enc.input_linear.bias", kF32Types, {E});
  // The head maps E to O classes and the bypass maps O back to E, so the bypass result has the
  // width of the hidden state.
  w.ctc_proj_w = t.get("enc.ctc_proj.weight", kMatrixTypes, {E, O});
  w.ctc_proj_b = t.get("enc.ctc_proj.bias", kF32Types, {O});
  w.ctc_bypass_w = t.get("enc.ctc_bypass.weight", kMatrixTypes, {O, E});
  w.ctc_bypass_b = t.get("enc.ctc_bypass.bias", kF32Types, {E});
  // Several lookups run between two tests, so this relies on ok staying false once one of them has
  // failed.
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;

  granite_conformer::LayerDims dims;
  dims.hidden = E;
  dims.n_heads = hp.enc_n_heads;
  dims.head_dim = hp.enc_head_dim;
  dims.ff_mult = hp.enc_ff_mult;
  dims.conv_kernel = hp.enc_conv_kernel;
  dims.conv_expansion = hp.enc_conv_expansion;
  dims.max_pos_emb = hp.enc_max_pos_emb;
  // Sized once before binding, so references into the vector stay valid during the loop; assign
  // also drops handles from an earlier call.
  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    granite_conformer::bind_layer(t, dims, l, '.', w.enc_layers[static_cast<size_t>(l)]);
    if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  w.proj_query = t.get("proj.query", kMatrixTypes, {Q, 3, 1});
  // The projection ends at T, the width of a token embedding, so projected audio fits the
  // decoder's input.
  w.proj_linear_w = t.get("proj.linear.weight", kMatrixTypes, {Q, T});
  w.proj_linear_b = t.get("proj.linear.bias", kF32Types, {T});
  w.query_norm_w = t.get("proj.qformer.final_norm.weight", kF32Types, {Q});
  w.query_norm_b = t.get("proj.qformer.final_norm.bias", kF32Types, {Q});
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.proj_layers.assign(static_cast<size_t>(hp.proj_n_layers), {});
  for (int l = 0; l < hp.proj_n_layers; ++l) {
    bind_qformer_layer(t, hp, l, w.proj_layers[static_cast<size_t>(l)]);
    if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  w.token_embd = t.get("dec.token_embd.weight", kMatrixTypes, {T, V});
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    GraniteDecoderLayer& d = w.dec_layers[static_cast<size_t>(l)];
    bind_decoder_layer(t, hp, l, d);
    if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The test on ok has to come first, since it stands between a failed lookup and this
    // dereference. Types may differ from layer to layer; only the pair within one layer must
    // agree.
    if (d.gate->type != d.up->type)
      return load_fail("granite: ffn gate/up dtype mismatch at dec layer %d", l);
  }
  w.output_norm = t.get("dec.output_norm.weight", kF32Types, {T});
  // When tied, output is not touched and must still be null from a fresh record, because
  // head_weight picks the token embedding by that null.
  if (!hp.tie_word_embeddings) w.output = t.get("dec.output.weight", kMatrixTypes, {T, V});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::granite
