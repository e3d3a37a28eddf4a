/*
 * Binds the tensors of a loaded model file to the fields of the weight table, by name, expected
 * shape and allowed storage type. load_tensors goes through the encoder, the adaptor, the token
 * embedding and the decoder in that order, on one lookup object whose ok flag carries a failure
 * out of the layer helpers. The token embedding goes round that lookup and reports a status of its
 * own. The table holds plain pointers to tensors of the ggml context, which therefore has to
 * outlive it.
 */
#include "speech/models/moss/weights.h"

#include <cstdio>
#include <string>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/gguf_load.h"
#include "speech/core/log.h"
#include "speech/core/prenorm_block.h"
#include "speech/core/weights.h"

namespace transcribe::moss {
namespace {

constexpr const char* kFamily = "moss";

void bind_encoder_layer(TensorLookup& t, int64_t D, int64_t F, int index, MossEncoderLayer& l) {
  bind_prenorm_block(t, "enc.blocks." + std::to_string(index) + ".", D, F, false, l);
}

// Attention widths come from head count times head size and need not equal H. For example, 16
// heads of 128 give Q = 2048, and 8 key/value heads give K = 1024.
bool bind_decoder_layer(TensorLookup& t, const MossHParams& hp, int index, MossDecoderLayer& l) {
  const int64_t H = hp.hidden_size, I = hp.intermediate_size;
  const int64_t Q = static_cast<int64_t>(hp.n_heads) * hp.head_dim;
  const int64_t K = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, "dec.blocks.%d.", index);
  auto name = [&prefix](const char* suffix) { return std::string(prefix) + suffix; };
  l.norm_attn = t.get(name("norm_attn.weight"), kF32Types, {H});
  l.norm_ffn = t.get(name("norm_ffn.weight"), kF32Types, {H});
  // ggml puts the input width first, so {H, Q} takes H values in and gives Q out; the output
  // projection below goes the other way.
  l.q = t.get(name("attn.q.weight"), kMatrixTypes, {H, Q});
  l.k = t.get(name("attn.k.weight"), kMatrixTypes, {H, K});
  l.v = t.get(name("attn.v.weight"), kMatrixTypes, {H, K});
  l.o = t.get(name("attn.o.weight"), kMatrixTypes, {Q, H});
  // These norms act within one head, hence head_dim and not Q.
  l.q_norm = t.get(name("attn.q_norm.weight"), kF32Types, {hp.head_dim});
  l.k_norm = t.get(name("attn.k_norm.weight"), kF32Types, {hp.head_dim});
  l.gate = t.get(name("ffn.gate.weight"), kMatrixTypes, {H, I});
  l.up = t.get(name("ffn.up.weight"), kMatrixTypes, {H, I});
  // The ok test has to come first, because after a failed lookup the pointers may not be usable.
  if (t.ok && l.gate->type != l.up->type) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss: ffn gate/up dtype mismatch at layer %d", index);
    t.ok = false;
    return false;
  }
  l.down = t.get(name("ffn.down.weight"), kMatrixTypes, {I, H});
  return t.ok;
}

// Looked up by name only: any storage type ggml can gather rows from.
transcribe_status bind_token_embedding(ggml_context* ctx, int64_t H, int64_t V, ggml_tensor*& out) {
  ggml_tensor* t = find_weight(ctx, "dec.token_embd.weight");
  if (t == nullptr) return load_fail("moss: missing tensor \"dec.token_embd.weight\"");
  if (t->ne[0] != H || t->ne[1] != V || t->ne[2] != 1 || t->ne[3] != 1)
    return load_fail("moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                     static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                     static_cast<long long>(H), static_cast<long long>(V));
  // ggml aborts on gathering rows, or multiplying, a type it cannot turn into floats.
  if (t->type != GGML_TYPE_F32 && ggml_get_type_traits(t->type)->to_float == nullptr)
    return load_fail("moss: dec.token_embd.weight has unsupported type %s", ggml_type_name(t->type));
  // Set only once the checks have passed, so a failure leaves the caller's pointer as it was.
  out = t;
  return TRANSCRIBE_OK;
}

}  // namespace

// On failure `w` may be partly filled, so it is usable only after TRANSCRIBE_OK.
transcribe_status load_tensors(ggml_context* ctx, const MossHParams& hp, MossWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Starts from an empty table, so that no pointer of an earlier load survives.
  w = MossWeights{};
  TensorLookup t{ctx, kFamily};
  const int64_t D = hp.enc_d_model, M = hp.num_mel_bins, P = hp.max_source_positions;
  const int64_t H = hp.hidden_size;
  w.conv0_w = t.get("enc.conv.0.weight", kConvTypes, {3, M, D});
  w.conv0_b = t.get("enc.conv.0.bias", kF32Types, {D});
  w.conv1_w = t.get("enc.conv.1.weight", kConvTypes, {3, D, D});
  w.conv1_b = t.get("enc.conv.1.bias", kF32Types, {D});
  w.pos_emb = t.get("enc.pos_emb.weight", kF32Types, {D, P});
  w.final_norm_w = t.get("enc.final_norm.weight", kF32Types, {D});
  w.final_norm_b = t.get("enc.final_norm.bias", kF32Types, {D});
  w.enc_layers.resize(static_cast<size_t>(hp.enc_n_layers));
  for (int l = 0; l < hp.enc_n_layers && t.ok; ++l)
    bind_encoder_layer(t, D, hp.enc_ffn_dim, l, w.enc_layers[l]);
  w.fc1_w = t.get("adaptor.fc1.weight", kMatrixTypes, {hp.adaptor_input_dim, H});
  w.fc1_b = t.get("adaptor.fc1.bias", kF32Types, {H});
  w.fc2_w = t.get("adaptor.fc2.weight", kMatrixTypes, {H, H});
  w.fc2_b = t.get("adaptor.fc2.bias", kF32Types, {H});
  w.norm_out_w = t.get("adaptor.norm_out.weight", kF32Types, {H});
  w.norm_out_b = t.get("adaptor.norm_out.bias", kF32Types, {H});
  // Settles the lookups made so far, since the embedding check runs outside `t` and would not see
  // their failure.
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  TRANSCRIBE_TRY(bind_token_embedding(ctx, H, hp.vocab_size, w.token_embd));
  w.dec_layers.resize(static_cast<size_t>(hp.dec_n_layers));
  // The helper's result can be dropped here because it also leaves the outcome in t.ok, which ends
  // the loop.
  for (int l = 0; l < hp.dec_n_layers && t.ok; ++l) bind_decoder_layer(t, hp, l, w.dec_layers[l]);
  w.output_norm = t.get("dec.output_norm.weight", kF32Types, {H});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::moss
