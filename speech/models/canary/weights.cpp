#include "speech/models/canary/weights.h"

#include <cstdio>
#include <string>

#include "ggml.h"
#include "speech/core/conformer_hparams.h"
#include "speech/core/encdec_decoder_weights.h"
#include "speech/core/log.h"

namespace transcribe::canary {
namespace {

constexpr const char* kFamily = "canary";

constexpr encdec::DecoderLayerNames kDecoderLayer = {"dec.layer.%d.", "norm1",   "norm2", "norm3", "o",
                                                     "ffn.up",        "ffn.down"};

// Looked up by name only: any storage type ggml can gather rows from.
ggml_tensor* bind_token_embedding(ggml_context* ctx, int64_t D, int64_t V) {
  ggml_tensor* t = ggml_get_tensor(ctx, "dec.embed.token.weight");
  if (t == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary: missing tensor \"dec.embed.token.weight\"");
    return nullptr;
  }
  // Rows past the second extent would be gathered from outside the tensor.
  if (t->ne[0] != D || t->ne[1] != V || t->ne[2] != 1 || t->ne[3] != 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary: dec.embed.token.weight shape [%lld,%lld] expected [%lld,%lld]",
               static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), static_cast<long long>(D),
               static_cast<long long>(V));
    return nullptr;
  }
  // ggml aborts on gathering rows of a type it cannot turn into floats.
  if (t->type != GGML_TYPE_F32 && ggml_get_type_traits(t->type)->to_float == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary: dec.embed.token.weight has unsupported type %s",
               ggml_type_name(t->type));
    return nullptr;
  }
  return t;
}

}  // namespace

int64_t pre_encode_bins(const CanaryHParams& hp) {
  return conformer_pre_encode_bins(hp.num_mels);
}

transcribe_status load_canary_tensors(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  w = CanaryWeights{};
  TensorLookup t{ctx, kFamily};
  bind_conformer_encoder(t, hp, w.pre_encode, w.enc_layers);

  const int64_t D = hp.dec.d_model;
  const int64_t V = hp.vocab_size;
  if (hp.encoder_decoder_proj) {
    w.proj_w = t.get("enc.proj.weight", kMatrixTypes, {hp.enc_d_model, D});
    w.proj_b = t.get("enc.proj.bias", kF32Types, {D});
  }
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec.token_embd = bind_token_embedding(ctx, D, V);
  if (w.dec.token_embd == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  encdec::bind_decoder_stack(t, kDecoderLayer, hp.dec, w.dec);
  w.dec.final_norm_w = t.get("dec.norm.weight", kF32Types, {D});
  w.dec.final_norm_b = t.get("dec.norm.bias", kF32Types, {D});
  w.dec.head_w = t.get("dec.head.weight", kMatrixTypes, {D, V});
  w.dec.head_b = t.get("dec.head.bias", kF32Types, {V});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::canary
