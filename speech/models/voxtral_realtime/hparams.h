// Hyperparameters of a voxtral_realtime model, one field per GGUF key, and the ids load
// copies in from the tokenizer.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/causal_decoder_keys.h"
#include "speech/core/family_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::voxtral_realtime {

// A UINT32 key beyond the int range is refused as it is read, by its bound; only a token id
// reads as -1 ("none").
struct HParams : FrontendKeys, CausalDecoderShape {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  int32_t num_mel_bins = 0;
  int32_t enc_max_positions = 0;   // rotary context length of the encoder
  int32_t enc_sliding_window = 0;  // encoder frames each query sees, itself included
  float enc_rope_theta = 0.0f;
  float enc_rms_norm_eps = 0.0f;
  std::string enc_hidden_act;

  int32_t downsample_factor = 0;  // encoder frames stacked per audio token
  int32_t proj_input_dim = 0;
  std::string proj_hidden_act;
  int32_t audio_length_per_tok = 0;  // mel hops per audio token

  int32_t dec_sliding_window = 0;  // used by streams only
  int32_t dec_max_positions = 0;   // absolute position cap
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;

  int32_t default_delay = 0;  // delay tokens unless a stream asks for others
  float time_embed_theta = 0.0f;
  int32_t time_embed_dim = 0;
  int32_t ada_hidden = 0;
  int32_t streaming_pad_id = 32;

  float global_log_mel_max = 0.0f;
  std::string mel_norm = "slaney";
  bool center = true;

  // From the tokenizer at load.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t tokenizer_vocab = 0;
};

// Reads every key in table order, then validates; 0 or 4 after the message.
transcribe_status load_hparams(const gguf_context* gguf, HParams& hp);

// Samples per audio token.
inline int64_t samples_per_token(const HParams& hp) {
  return static_cast<int64_t>(hp.audio_length_per_tok) * hp.hop_length;
}

// Audio tokens the encoder makes of `mel_frames` frames (0 for fewer than 2 frames).
inline int64_t audio_tokens_for_frames(const HParams& hp, int64_t mel_frames) {
  if (mel_frames < 2 || hp.downsample_factor < 1) return 0;
  return ((mel_frames - 2) / 2 + 1) / hp.downsample_factor;
}

}  // namespace transcribe::voxtral_realtime
