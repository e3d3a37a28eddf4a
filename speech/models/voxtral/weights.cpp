/*
 * Looks up the model's tensors by name in a ggml context, checks them against types and shapes
 * derived from the hyperparameters, and stores the pointers in VoxtralWeights. The encoder comes
 * first, then the projector and the decoder. One lookup object carries the ok flag through all
 * groups, and loading stops at the first group that leaves it false.
 */
#include "speech/models/voxtral/weights.h"

#include <string>

#include "ggml.h"
#include "speech/core/gguf_load.h"
#include "speech/core/prenorm_block.h"

namespace transcribe::voxtral {
namespace {

constexpr const char* kFamily = "voxtral";

// layer_name("enc.blocks.", 3, "") gives "enc.blocks.3."; the closing dot lets the block binders
// append their own tensor names.
std::string layer_name(const char* prefix, int layer, const char* suffix) {
  return std::string(prefix) + std::to_string(layer) + "." + suffix;
}

}  // namespace

transcribe_status load_tensors(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights& w) {
  TensorLookup t{ctx, kFamily};
  const int64_t d = hp.enc_d_model, bins = hp.num_mel_bins, ff = hp.enc_ffn_dim;
  const int64_t H = hp.hidden_size, V = hp.vocab_size, I = hp.intermediate_size;
  // Built from head_dim, so it need not equal H. With 32 heads, 8 key/value heads and head_dim
  // 128, the widths are 4096 and 1024.
  const int64_t q_width = static_cast<int64_t>(hp.n_heads) * hp.head_dim;
  const int64_t kv_width = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;

  // ggml lists the fastest-varying dimension first: kernel width 3, then input channels, then
  // output channels.
  w.conv0_w = t.get("enc.conv.0.weight", kConvTypes, {3, bins, d});
  w.conv0_b = t.get("enc.conv.0.bias", kF32Types, {d});
  w.conv1_w = t.get("enc.conv.1.weight", kConvTypes, {3, d, d});
  w.conv1_b = t.get("enc.conv.1.bias", kF32Types, {d});
  w.pos_emb = t.get("enc.pos_emb.weight", kF32Types, {d, hp.max_source_positions});
  w.ln_post_w = t.get("enc.ln_post.weight", kF32Types, {d});
  w.ln_post_b = t.get("enc.ln_post.bias", kF32Types, {d});
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;

  w.enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    VoxtralEncoderLayer& e = w.enc_layers[static_cast<size_t>(l)];
    bind_prenorm_block(t, layer_name("enc.blocks.", l, ""), d, ff, false, e);
    if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  w.proj_linear_1 = t.get("proj.linear_1.weight", kMatrixTypes, {hp.proj_input_dim, H});
  w.proj_linear_2 = t.get("proj.linear_2.weight", kMatrixTypes, {H, H});
  w.token_embd = t.get("dec.token_embd.weight", kMatrixTypes, {H, V});
  w.output = t.get("dec.output.weight", kMatrixTypes, {H, V});
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;

  const causal_lm::DecoderLayerDims dims{H, q_width, kv_width, I, 0};
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    VoxtralDecoderLayer& e = w.dec_layers[static_cast<size_t>(l)];
    causal_lm::bind_decoder_layer(t, layer_name("dec.blocks.", l, ""), dims, e);
    if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The pointers may be read only because ok was tested just above. Both matrices must share one
    // type, even though each type alone was accepted.
    if (e.gate->type != e.up->type)
      return load_fail("voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", l,
                       static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
  }
  w.output_norm = t.get("dec.output_norm.weight", kF32Types, {H});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::voxtral
