// Hyperparameters of a cohere-asr model, one field per GGUF key, with the validation that
// keeps later sizes and front-end settings in range.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/conformer_hparams.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::cohere {

struct CohereHParams : ConformerEncoderHParams {
  bool enc_use_bias = true;

  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_inner = 0;
  int32_t dec_max_seq_len = 0;
  std::string dec_activation;
  int32_t decoder_start_token_id = 0;
  bool head_log_softmax = true;
  bool head_tied_weights = true;

  std::string fe_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode = "reflect";

  int32_t eos_id = -1;  // the tokenizer's
};

transcribe_status load_cohere_hparams(const gguf_context* gguf, CohereHParams& hp);

// pos_emb_max_len * subsampling_factor * hop_length * 1000 / sample_rate; 0 when any is not positive.
uint64_t max_audio_ms_for(const CohereHParams& hp);

}  // namespace transcribe::cohere
