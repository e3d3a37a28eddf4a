// The tensor table of a conformer encoder-decoder family (canary, cohere-asr) past what the
// encoder and decoder stacks bind alike: the optional projection to the decoder's width, the
// token table (bound by the family, which words its own checks), the final norm and the head,
// each under the family's names.
#pragma once

#include <cstdint>
#include <string>

#include "ggml.h"
#include "speech/core/conformer_hparams.h"
#include "speech/core/encdec_decoder_weights.h"
#include "speech/include/transcribe.h"

namespace transcribe::encdec {

// Prefixes of the "<prefix>.weight" and "<prefix>.bias" pairs.
struct EncDecTensorNames {
  const char* projection = "";  // [d, D]
  DecoderLayerNames layer;
  const char* final_norm = "";
  const char* head = "";   // [D, V], or only the bias when `tied_head`
  bool tied_head = false;  // the head's weight is the token table
};

// The token table "dec.embed.token.weight", refused as "<family>: missing tensor ..." when the
// file lacks it and by `check` (which words its refusal) when its shape or type will not do.
ggml_tensor* bind_token_table(ggml_context* ctx, const char* family,
                              bool (*check)(const ggml_tensor* table, int64_t D, int64_t V), int64_t D,
                              int64_t V);

// Binds every tensor of `w` (the projection only with `projection`); the token table's second
// extent is the head's vocabulary. 0, 2 without a context, or 4 after the lookup's message.
template <class Weights, class HParams>
transcribe_status bind_encdec_tensors(
    ggml_context* ctx, const char* family, const HParams& hp, const EncDecTensorNames& names, bool projection,
    bool (*check_token_table)(const ggml_tensor* table, int64_t D, int64_t V), int64_t vocab, Weights& w) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  w = Weights{};
  TensorLookup t{ctx, family};
  bind_conformer_encoder(t, hp, w.pre_encode, w.enc_layers);
  const int64_t D = hp.dec.d_model;
  const auto named = [](const char* prefix, const char* part) { return std::string(prefix) + part; };
  if (projection) {
    w.proj_w = t.get(named(names.projection, ".weight"), kMatrixTypes, {hp.enc_d_model, D});
    w.proj_b = t.get(named(names.projection, ".bias"), kF32Types, {D});
  }
  if (!t.ok) return TRANSCRIBE_ERR_GGUF_LOAD;
  w.dec.token_embd = bind_token_table(ctx, family, check_token_table, D, vocab);
  if (w.dec.token_embd == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int64_t V = w.dec.token_embd->ne[1];
  bind_decoder_stack(t, names.layer, hp.dec, w.dec);
  w.dec.final_norm_w = t.get(named(names.final_norm, ".weight"), kF32Types, {D});
  w.dec.final_norm_b = t.get(named(names.final_norm, ".bias"), kF32Types, {D});
  w.dec.head_w =
      names.tied_head ? w.dec.token_embd : t.get(named(names.head, ".weight"), kMatrixTypes, {D, V});
  w.dec.head_b = t.get(named(names.head, ".bias"), kF32Types, {V});
  return t.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::encdec
