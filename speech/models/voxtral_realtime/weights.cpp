/*
 * Fills the weight table by looking up each tensor by name with its accepted storage types and its
 * expected shape, derived from the hyperparameters. One lookup object runs through the whole
 * function and its ok flag carries failure: once it is false, later lookups are skipped and the
 * function returns a load error. The layer vectors are sized from the hyperparameters before their
 * elements are bound. On failure the table stays partly filled, so it is usable only after an OK
 * status.
 */
#include "speech/models/voxtral_realtime/weights.h"

#include <string>

#include "ggml.h"
#include "speech/core/gguf_load.h"

namespace transcribe::voxtral_realtime {

transcribe_status load_tensors(ggml_context* ctx, const HParams& hp, Weights& w) {
  TensorLookup t{ctx, "voxtral_realtime"};
  const int64_t D = hp.enc_d_model, M = hp.num_mel_bins, F = hp.enc_ffn_dim;
  // The product is widened before multiplying, so it cannot overflow 32 bits. The attention width
  // A is separate from the model width D, and the output projection maps A back to D.
  const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t H = hp.hidden_size, I = hp.intermediate_size, P = hp.proj_input_dim;
  const int64_t Q = static_cast<int64_t>(hp.n_heads) * hp.head_dim;
  // Keys and values may have fewer heads than queries: 32 heads, 8 key/value heads and a head size
  // of 128 give Q = 4096 and K = 1024.
  const int64_t K = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;
  const int64_t R = hp.ada_hidden, V = hp.vocab_size, E = hp.time_embed_dim;

  w.conv0_w = t.get("enc.conv.0.weight", kConvTypes, {3, M, D});
  if (t.ok) w.conv0_b = t.get("enc.conv.0.bias", kF32Types, {D});
  if (t.ok) w.conv1_w = t.get("enc.conv.1.weight", kConvTypes, {3, D, D});
  if (t.ok) w.conv1_b = t.get("enc.conv.1.bias", kF32Types, {D});
  if (t.ok) w.enc_norm = t.get("enc.final_norm.weight", kF32Types, {D});
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;

  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), EncoderLayer{});
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    EncoderLayer& e = w.enc_layers[static_cast<size_t>(l)];
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    // Needs no ok check, because the loop goes on only while ok is true.
    e.norm_attn = t.get(p + "norm_attn.weight", kF32Types, {D});
    if (t.ok) e.q_w = t.get(p + "attn.q.weight", kMatrixTypes, {D, A});
    if (t.ok) e.q_b = t.get(p + "attn.q.bias", kF32Types, {A});
    if (t.ok) e.k_w = t.get(p + "attn.k.weight", kMatrixTypes, {D, A});
    if (t.ok) e.v_w = t.get(p + "attn.v.weight", kMatrixTypes, {D, A});
    if (t.ok) e.v_b = t.get(p + "attn.v.bias", kF32Types, {A});
    if (t.ok) e.out_w = t.get(p + "attn.out.weight", kMatrixTypes, {A, D});
    if (t.ok) e.out_b = t.get(p + "attn.out.bias", kF32Types, {D});
    if (t.ok) e.norm_ffn = t.get(p + "norm_ffn.weight", kF32Types, {D});
    if (t.ok) e.gate = t.get(p + "ffn.gate.weight", kMatrixTypes, {D, F});
    if (t.ok) e.up = t.get(p + "ffn.up.weight", kMatrixTypes, {D, F});
    if (t.ok) e.down = t.get(p + "ffn.down.weight", kMatrixTypes, {F, D});
    if (t.ok) e.down_b = t.get(p + "ffn.down.bias", kF32Types, {D});
    // Must come before the type comparison, which dereferences both pointers.
    if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Each lookup accepts a set of types on its own, so a gate and an up matrix of different types
    // would otherwise get through.
    if (e.gate->type != e.up->type)
      return load_fail("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", l);
  }

  w.proj_1 = t.get("proj.linear_1.weight", kMatrixTypes, {P, H});
  if (t.ok) w.proj_2 = t.get("proj.linear_2.weight", kMatrixTypes, {H, H});
  if (t.ok) w.token_embd = t.get("dec.token_embd.weight", kMatrixTypes, {H, V});
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;

  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), DecoderLayer{});
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    DecoderLayer& d = w.dec_layers[static_cast<size_t>(l)];
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    // Binds the fields of the base struct, gate and up among them; a failure shows in t.ok.
    causal_lm::bind_decoder_layer(t, p, {H, Q, K, I, 0}, d);
    if (t.ok) d.ada_1 = t.get(p + "ada.linear_1.weight", kMatrixTypes, {H, R});
    if (t.ok) d.ada_2 = t.get(p + "ada.linear_2.weight", kMatrixTypes, {R, H});
    if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (d.gate->type != d.up->type)
      return load_fail("voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", l);
  }

  w.output_norm = t.get("dec.output_norm.weight", kF32Types, {H});
  // Half of E, because each frequency yields one cosine and one sine.
  if (t.ok) w.time_inv_freq = t.get("dec.time_embed.inv_freq", kF32Types, {E / 2});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::voxtral_realtime
