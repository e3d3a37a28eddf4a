#include "speech/models/cohere/weights.h"

#include <cstdio>
#include <limits>
#include <string>

#include "ggml.h"
#include "speech/core/conformer_hparams.h"
#include "speech/core/encdec_decoder_weights.h"
#include "speech/core/log.h"

namespace transcribe::cohere {
namespace {

constexpr const char* kFamily = "cohere";

constexpr encdec::DecoderLayerNames kDecoderLayer = {
    "dec.blocks.%d.", "norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in", "ff.dense_out"};

// Looked up by name; its second extent is the vocabulary of the logits.
ggml_tensor* bind_token_embedding(ggml_context* ctx, int64_t D) {
  ggml_tensor* t = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (t == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "cohere: missing tensor \"dec.embed.token.weight\"");
    return nullptr;
  }
  if (t->ne[0] != D) {
    log_printf(TRANSCRIBE_LOG_ERROR, "cohere: dec.embed.token.weight ne[0]=%lld, expected %lld",
               static_cast<long long>(t->ne[0]), static_cast<long long>(D));
    return nullptr;
  }
  // The table is gathered from and multiplied as a matrix [D, V]: a higher rank or a type
  // ggml cannot turn into floats would make it read outside the tensor or abort.
  if (t->ne[1] < 1 || t->ne[1] > std::numeric_limits<int32_t>::max() || t->ne[2] != 1 || t->ne[3] != 1 ||
      (t->type != GGML_TYPE_F32 && ggml_get_type_traits(t->type)->to_float == nullptr)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "cohere: dec.embed.token.weight must be a [%lld, V] float or quantised matrix",
               static_cast<long long>(D));
    return nullptr;
  }
  return t;
}

}  // namespace

int64_t pre_encode_bins(const CohereHParams& hp) {
  return conformer_pre_encode_bins(hp.num_mels);
}

transcribe_status load_cohere_tensors(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  w = CohereWeights{};
  TensorLookup t{ctx, kFamily};
  bind_conformer_encoder(t, hp, w.pre_encode, w.enc_layers);
  const int64_t D = hp.dec.d_model;
  w.proj_w = t.get("enc_dec_proj.weight", kMatrixTypes, {hp.enc_d_model, D});
  w.proj_b = t.get("enc_dec_proj.bias", kF32Types, {D});
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec.token_embd = bind_token_embedding(ctx, D);
  if (w.dec.token_embd == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t V = w.dec.token_embd->ne[1];
  w.vocab = static_cast<int32_t>(V);
  encdec::bind_decoder_stack(t, kDecoderLayer, hp.dec, w.dec);
  w.dec.final_norm_w = t.get("dec.final_norm.weight", kF32Types, {D});
  w.dec.final_norm_b = t.get("dec.final_norm.bias", kF32Types, {D});
  w.dec.head_w = w.dec.token_embd;
  w.dec.head_b = t.get("head.bias", kF32Types, {V});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::cohere
