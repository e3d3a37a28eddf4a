// Hyperparameters of a canary_qwen model, one field per GGUF key, with the checks that
// keep every later size and graph shape sane.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/causal_decoder_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::canary_qwen {

// Tokens held back from the context for the answer.
constexpr int32_t kGenerationReserve = 256;

struct CanaryQwenHParams : CausalDecoderShape {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t enc_conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
  int32_t output_dim = 0;  // width of the projected audio frames
  int32_t audio_locator_id = -1;

  int32_t max_position_embeddings = 0;
  int32_t dec_vocab_size = 0;
  bool tie_word_embeddings = true;

  int32_t sample_rate = 0;
  int32_t num_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode;
  std::string normalize;

  // From the tokenizer.
  int32_t vocab_size = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
};

// Reads every key in order and validates the geometry; 0 or 4 after the message.
transcribe_status read_hparams(const gguf_context* gguf, CanaryQwenHParams& hp);

// Longest audio whose prompt still leaves the generation reserve in the context; 0 when
// the context is too small or a factor is missing.
uint64_t max_audio_ms(const CanaryQwenHParams& hp);

// Encoder frames of `mel_frames` after the three stride-2 stages.
int32_t encoder_frames(int32_t mel_frames);

}  // namespace transcribe::canary_qwen
