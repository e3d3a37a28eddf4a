/*
 * Fills the weight table by looking up tensors by name, with the shapes the hyperparameters call
 * for. The encoder is bound first, then the projection, the embedding, the output norm and the
 * decoder layers. One lookup object serves all of these steps, and its ok flag carries a failure
 * forward until it becomes the returned status.
 */
#include "speech/models/canary_qwen/weights.h"

#include <cstdio>
#include <string>

#include "ggml.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/gguf_load.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kFamily = "canary_qwen";

void bind_decoder_layer(TensorLookup& t, const CanaryQwenHParams& hp, int index, CanaryQwenDecoderLayer& l) {
  const int64_t H = hp.hidden_size;
  // Total width of the key/value heads, which can be smaller than H: 2 heads of 128 give 256.
  const int64_t G = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;
  causal_lm::bind_decoder_layer(t, "dec.blocks." + std::to_string(index) + ".",
                                {H, H, G, hp.intermediate_size, hp.head_dim}, l);
}

}  // namespace

ConformerDims conformer_dims(const CanaryQwenHParams& hp) {
  ConformerDims dims;
  dims.d_model = hp.enc_d_model;
  dims.n_heads = hp.enc_n_heads;
  dims.d_ff = hp.enc_d_ff;
  dims.conv_kernel = hp.enc_conv_kernel;
  dims.channels = hp.subsampling_channels;
  // A factor of 0 yields 0 bins instead of a division by zero; 128 mels with a factor of 8 give
  // 16.
  dims.bins = hp.subsampling_factor > 0 ? hp.num_mels / hp.subsampling_factor : 0;
  return dims;
}

transcribe_status load_tensors(ggml_context* ctx, const CanaryQwenHParams& hp, CanaryQwenWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Clears earlier bindings, so a reused table keeps no stale pointers.
  w = CanaryQwenWeights{};
  TensorLookup t{ctx, kFamily};
  const ConformerDims dims = conformer_dims(hp);
  bind_pre_encode(t, dims, w.pre_encode);
  w.enc_layers.resize(static_cast<size_t>(hp.enc_n_layers));
  for (int l = 0; l < hp.enc_n_layers && t.ok; ++l) bind_batch_norm_layer(t, dims, l, w.enc_layers[l]);
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t H = hp.hidden_size;
  w.proj_w = t.get("enc.proj.weight", kMatrixTypes, {hp.enc_d_model, hp.output_dim});
  w.proj_b = t.get("enc.proj.bias", kF32Types, {hp.output_dim});
  w.token_embd = t.get("dec.token_embd.weight", kMatrixTypes, {H, hp.dec_vocab_size});
  w.output_norm = t.get("dec.output_norm.weight", kF32Types, {H});
  w.dec_layers.resize(static_cast<size_t>(hp.dec_n_layers));
  for (int l = 0; l < hp.dec_n_layers && t.ok; ++l) bind_decoder_layer(t, hp, l, w.dec_layers[l]);
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::canary_qwen
