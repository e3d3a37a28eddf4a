/*
 * Resolves the model's tensors by name into the weight table and refuses a file whose shapes
 * disagree with those derived from the hyperparameters. Binding goes from the convolutions through
 * the encoder blocks and projections to the token embedding and the decoder layers. Lookups other
 * than the embedding share one TensorLookup, whose ok flag is tested after each group; the
 * embedding has its own binder, which judges storage by whether it converts to float. A failure
 * can leave the table partly filled, so it must then be discarded.
 */
#include "speech/models/qwen3_asr/weights.h"

#include <string>

#include "ggml.h"
#include "speech/core/gguf_load.h"
#include "speech/core/prenorm_block.h"
#include "speech/core/weights.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr const char* kFamily = "qwen3_asr";

// layer_name("dec.blocks.", 3, "") gives "dec.blocks.3."; load_tensors passes an empty suffix
// because the block binders take a prefix.
std::string layer_name(const char* prefix, int layer, const char* suffix) {
  return std::string(prefix) + std::to_string(layer) + "." + suffix;
}

// Any float or quantised storage: the embedding is gathered row by row and multiplied as the head.
transcribe_status bind_token_embedding(ggml_context* ctx, int64_t H, int64_t V, ggml_tensor*& out) {
  out = find_weight(ctx, "dec.token_embd.weight");
  if (out == nullptr) return load_fail("qwen3_asr: missing tensor \"dec.token_embd.weight\"");
  // ggml keeps the row length in ne[0], so [H, V] means V rows of H values, one row per token.
  if (out->ne[0] != H)
    return load_fail("qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                     static_cast<long long>(out->ne[0]), static_cast<long long>(H));
  if (out->ne[1] != V)
    return load_fail("qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                     static_cast<long long>(out->ne[1]), static_cast<long long>(V));
  // A matrix of more than two dimensions would be read as rows it does not have, and a type
  // without a float form (the integer types) cannot be gathered or multiplied at all.
  if (out->ne[2] != 1 || out->ne[3] != 1)
    return load_fail("qwen3_asr: dec.token_embd.weight has unexpected extra dimensions");
  // F32 is tested by itself because ggml's traits table has no to_float converter for a type that
  // is already float32.
  if (out->type != GGML_TYPE_F32 && ggml_get_type_traits(out->type)->to_float == nullptr)
    return load_fail("qwen3_asr: dec.token_embd.weight has unusable type %s", ggml_type_name(out->type));
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status load_tensors(ggml_context* ctx, const QwenAsrHParams& hp, QwenAsrWeights& w) {
  TensorLookup t{ctx, kFamily};
  const int64_t C = hp.enc_d_model, F = hp.enc_ffn_dim, D = hp.downsample_hidden, O = hp.output_dim;
  const int64_t M3 = mel_bins_after_convs(hp.num_mel_bins);
  const int64_t H = hp.hidden_size, I = hp.intermediate_size, V = hp.vocab_size;
  // Head width is a hyperparameter of its own, so q_width need not equal H, and fewer key/value
  // heads narrow kv_width: 16 heads of 128 give 2048, 8 give 1024.
  const int64_t q_width = static_cast<int64_t>(hp.n_heads) * hp.head_dim;
  const int64_t kv_width = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;

  w.conv0_w = t.get("enc.conv.0.weight", kConvTypes, {3, 3, 1, D});
  w.conv0_b = t.get("enc.conv.0.bias", kF32Types, {D});
  w.conv1_w = t.get("enc.conv.1.weight", kConvTypes, {3, 3, D, D});
  w.conv1_b = t.get("enc.conv.1.bias", kF32Types, {D});
  w.conv2_w = t.get("enc.conv.2.weight", kConvTypes, {3, 3, D, D});
  w.conv2_b = t.get("enc.conv.2.bias", kF32Types, {D});
  // The convolution output is flattened to channels times remaining mel bins: D = 480 and M3 = 16
  // would need rows of 7680.
  w.conv_out_w = t.get("enc.conv_out.weight", kMatrixTypes, {D * M3, C});
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;

  w.enc_blocks.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    QwenAsrEncoderBlock& e = w.enc_blocks[static_cast<size_t>(l)];
    bind_prenorm_block(t, layer_name("enc.blocks.", l, ""), C, F, true, e);
    if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  w.ln_post_w = t.get("enc.ln_post.weight", kF32Types, {C});
  w.ln_post_b = t.get("enc.ln_post.bias", kF32Types, {C});
  w.proj1_w = t.get("enc.proj1.weight", kMatrixTypes, {C, C});
  w.proj1_b = t.get("enc.proj1.bias", kF32Types, {C});
  w.proj2_w = t.get("enc.proj2.weight", kMatrixTypes, {C, O});
  w.proj2_b = t.get("enc.proj2.bias", kF32Types, {O});
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  TRANSCRIBE_TRY(bind_token_embedding(ctx, H, V, w.token_embd));

  const causal_lm::DecoderLayerDims dims{H, q_width, kv_width, I, hp.head_dim};
  w.dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    QwenAsrDecoderLayer& e = w.dec_layers[static_cast<size_t>(l)];
    causal_lm::bind_decoder_layer(t, layer_name("dec.blocks.", l, ""), dims, e);
    if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Comes after the ok test because a failed lookup may leave gate or up without a tensor to
    // read.
    if (e.gate->type != e.up->type)
      return load_fail("qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", l,
                       static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
  }
  w.output_norm = t.get("dec.output_norm.weight", kF32Types, {H});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::qwen3_asr
