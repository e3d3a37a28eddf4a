// Hyperparameters of a cohere-asr model, one field per GGUF key, with the validation that
// keeps later sizes and front-end settings in range.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/conformer_hparams.h"
#include "speech/core/encdec_decoder_dims.h"
#include "speech/core/family_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::cohere {

struct CohereHParams : ConformerEncoderHParams, FrontendKeys {
  bool enc_use_bias = true;

  encdec::DecoderDims dec;
  std::string dec_activation;
  int32_t decoder_start_token_id = 0;
  bool head_log_softmax = true;
  bool head_tied_weights = true;

  int32_t eos_id = -1;  // the tokenizer's
};

transcribe_status load_cohere_hparams(const gguf_context* gguf, CohereHParams& hp);

// pos_emb_max_len * subsampling_factor * hop_length * 1000 / sample_rate; 0 when any is not positive.
uint64_t max_audio_ms_for(const CohereHParams& hp);

}  // namespace transcribe::cohere
