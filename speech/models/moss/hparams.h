// Hyperparameters of a moss model, one field per GGUF key, with the checks that keep every
// later size, graph shape and token lookup sane.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/audio_encoder_shape.h"
#include "speech/core/causal_decoder_keys.h"
#include "speech/core/family_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::moss {

struct MossHParams : ChunkedFrontendKeys, AudioEncoderShape, CausalDecoderShape {
  int32_t adaptor_input_dim = 0;
  int32_t audio_merge_size = 0;

  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;

  int32_t audio_token_id = 0;
  float audio_tokens_per_second = 0.0f;
  int32_t time_marker_every_seconds = 0;
  bool enable_time_marker = true;
  std::vector<int32_t> prompt_prefix_tokens;
  std::vector<int32_t> prompt_suffix_tokens;
  std::vector<int32_t> digit_tokens;

  int32_t eos_id = -1;  // from the tokenizer
};

// Reads every key in table order, then validates; 0 or 4 after the message.
transcribe_status read_hparams(const gguf_context* gguf, MossHParams& hp);
// Required non-empty INT32 array; 0 or 4 after the message.
transcribe_status read_i32_array(const gguf_context* gguf, const char* key, std::vector<int32_t>& out);
// Every token id the prompt builder writes must be inside the vocabulary; 0 or 4.
transcribe_status check_prompt_ids(const MossHParams& hp);

}  // namespace transcribe::moss
