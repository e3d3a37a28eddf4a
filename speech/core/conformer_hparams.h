// The conformer encoder's keys as the encoder-decoder families (canary, cohere-asr) store
// them under "<prefix>.": the same names, fields and order in both, with the audio limit
// they imply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/conformer_weights.h"
#include "speech/core/encdec_decoder_dims.h"
#include "speech/core/encoder_checks.h"
#include "speech/core/family_keys.h"
#include "speech/core/gguf_load.h"
#include "speech/core/gguf_meta.h"

namespace transcribe {

// The encoder's sizes, one field per key.
struct ConformerEncoderHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
};

// Reads n_layers, d_model, n_heads, d_ff, conv_kernel, subsampling_factor,
// subsampling_channels and pos_emb_max_len (required) and use_bias (optional) into the
// record's enc_* and subsampling fields; the first failing key's status.
template <class HParams>
transcribe_status read_conformer_encoder_keys(const gguf_context* g, const std::string& prefix,
                                              const char* family, bool use_bias_default, HParams& h) {
  auto require = [&](const char* name, int32_t& field) {
    return gguf_kv_require_int_clamped(g, (prefix + name).c_str(), family, field);
  };
  TRANSCRIBE_TRY(require(".n_layers", h.enc_n_layers));
  TRANSCRIBE_TRY(require(".d_model", h.enc_d_model));
  TRANSCRIBE_TRY(require(".n_heads", h.enc_n_heads));
  TRANSCRIBE_TRY(require(".d_ff", h.enc_d_ff));
  TRANSCRIBE_TRY(require(".conv_kernel", h.enc_conv_kernel));
  TRANSCRIBE_TRY(require(".subsampling_factor", h.subsampling_factor));
  TRANSCRIBE_TRY(require(".subsampling_channels", h.subsampling_channels));
  TRANSCRIBE_TRY(require(".pos_emb_max_len", h.pos_emb_max_len));
  return gguf_kv_opt_bool(g, (prefix + ".use_bias").c_str(), family, use_bias_default, &h.enc_use_bias);
}

// The names the family gives the transformer decoder's width, feed-forward width and
// position rows; its n_layers and n_heads keys are named alike in every family.
struct DecoderDimKeys {
  const char* d_model;
  const char* d_ff;
  const char* max_position;
};

// Reads n_layers, the width, n_heads, the feed-forward width and the position rows under
// `section` ("stt.<family>.decoder."), in that order; the first failing key's status.
inline transcribe_status read_decoder_dims(const FamilyKeys& k, const std::string& section,
                                           const DecoderDimKeys& names, encdec::DecoderDims& dec) {
  return read_section_ints(k, section, {"n_layers", names.d_model, "n_heads", names.d_ff, names.max_position},
                           {&dec.n_layers, &dec.d_model, &dec.n_heads, &dec.d_ff, &dec.max_position});
}

// The encoder's sizes are positive and its width splits into its heads; else refused as
// "<family>: encoder hparams must be positive" or "<family>: encoder d_model (D) not
// divisible by n_heads (H)".
template <class HParams>
transcribe_status validate_conformer_encoder(const HParams& h, const char* family) {
  if (h.enc_n_layers < 1 || h.enc_d_model < 1 || h.enc_n_heads < 1 || h.enc_d_ff < 1 ||
      h.enc_conv_kernel < 1 || h.subsampling_factor < 1 || h.subsampling_channels < 1)
    return load_fail("%s: encoder hparams must be positive", family);
  return check_encoder_heads(family, h.enc_d_model, h.enc_n_heads);
}

// The transformer decoder's activation is one the shared decoder implements; else refused as
// "<family>: unsupported decoder activation "A" (only relu, silu, swish are implemented)".
inline transcribe_status validate_decoder_activation(const std::string& activation, const char* family) {
  if (activation == "relu" || activation == "silu" || activation == "swish") return TRANSCRIBE_OK;
  return load_fail("%s: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                   family, activation.c_str());
}

// The longest audio the encoder's positions cover, in ms; 0 when a factor is unset.
template <class HParams>
uint64_t conformer_max_audio_ms(const HParams& h) {
  if (h.pos_emb_max_len < 1 || h.subsampling_factor < 1 || h.hop_length < 1 || h.sample_rate < 1) return 0;
  return static_cast<uint64_t>(h.pos_emb_max_len) * static_cast<uint64_t>(h.subsampling_factor) *
         static_cast<uint64_t>(h.hop_length) * 1000u / static_cast<uint64_t>(h.sample_rate);
}

// Mel bins left after the three stride-2 stages of the subsampling front.
inline int64_t conformer_pre_encode_bins(int64_t num_mels) {
  int64_t n = num_mels;
  for (int i = 0; i < 3; ++i) n = (n - 1) / 2 + 1;
  return n;
}

// Binds the subsampling front and the record's enc_n_layers batch-norm layers, in that
// order, stopping at the first missing tensor.
template <class HParams>
void bind_conformer_encoder(TensorLookup& t, const HParams& hp, PreEncodeWeights& pre,
                            std::vector<BatchNormConformerLayer>& layers) {
  ConformerDims dims;
  dims.d_model = hp.enc_d_model;
  dims.n_heads = hp.enc_n_heads;
  dims.d_ff = hp.enc_d_ff;
  dims.conv_kernel = hp.enc_conv_kernel;
  dims.channels = hp.subsampling_channels;
  dims.bins = conformer_pre_encode_bins(hp.num_mels);
  bind_pre_encode(t, dims, pre);
  layers.resize(static_cast<size_t>(hp.enc_n_layers));
  for (int l = 0; l < hp.enc_n_layers && t.ok; ++l) bind_batch_norm_layer(t, dims, l, layers[l]);
}

}  // namespace transcribe
