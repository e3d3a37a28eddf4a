// Hyperparameters of a funasr_nano model, one field per GGUF key, and the checks that keep
// every later size and graph shape sane.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/causal_decoder_keys.h"
#include "speech/core/family_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::funasr_nano {

// Tokens held back from the context for the answer.
constexpr int32_t kGenerationReserve = 256;

struct FunAsrNanoHParams : FrontendGeometry, CausalDecoderShape {
  // SAN-M encoder.
  int32_t enc_n_blocks = 0;
  int32_t enc_tp_blocks = 0;
  int32_t enc_d_model = 0;
  int32_t enc_d_input = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_kernel_size = 0;
  int32_t enc_sanm_shift = 0;
  std::string enc_attention_type;
  bool enc_normalize_before = true;

  // Adaptor.
  int32_t ad_n_blocks = 0;
  int32_t ad_encoder_dim = 0;
  int32_t ad_llm_dim = 0;
  int32_t ad_pre_ffn_dim = 0;
  int32_t ad_block_ffn_dim = 0;
  int32_t ad_n_heads = 0;
  int32_t ad_d_head = 0;
  float ad_layer_norm_eps = 0.0f;
  std::string ad_activation;
  int32_t ad_downsample_rate = 0;
  bool use_low_frame_rate = true;

  // Causal decoder, beside its sizes.
  int32_t dec_vocab_size = 0;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;

  // Filterbank front end.
  std::string fbank_style;
  float dither = 0.0f;
  bool upscale_samples = true;
  bool snip_edges = true;
  int32_t lfr_m = 0;
  int32_t lfr_n = 0;
  bool apply_cmvn = false;

  // From the tokenizer.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t vocab_size = 0;
};

// Reads every key in order, then validates; 0 or 4 after the message.
transcribe_status read_hparams(const gguf_context* gguf, FunAsrNanoHParams& hp);

// Longest audio whose prompt still leaves the generation reserve in the context; 0 when
// the context is too small or a factor is missing.
uint64_t compute_max_audio_ms(const FunAsrNanoHParams& hp);

}  // namespace transcribe::funasr_nano
