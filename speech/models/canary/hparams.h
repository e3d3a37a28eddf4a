// Hyperparameters of a canary model, one field per GGUF key, its special-token ids and the
// language table prompts are built from, with the validation that keeps later sizes sane.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/conformer_hparams.h"
#include "speech/core/encdec_decoder_dims.h"
#include "speech/core/family_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::canary {

// Special-token ids the file does not give stay -1 (absent).
struct CanaryHParams : ConformerEncoderHParams, FrontendKeys {
  bool enc_use_bias = false;

  encdec::DecoderDims dec;
  int32_t vocab_size = 0;
  std::string activation;
  bool pre_ln = true;
  bool learn_positional_encodings = false;
  bool encoder_decoder_proj = false;

  std::string prompt_format;
  bool single_sp = false;

  int32_t startoftranscript_id = -1;
  int32_t endoftext_id = -1;
  int32_t pad_id = -1;
  int32_t startofcontext_id = -1;
  int32_t nospeech_id = -1;
  int32_t pnc_id = -1;
  int32_t nopnc_id = -1;
  int32_t itn_id = -1;
  int32_t noitn_id = -1;
  int32_t timestamp_id = -1;
  int32_t notimestamp_id = -1;
  int32_t diarize_id = -1;
  int32_t nodiarize_id = -1;
  int32_t spkchange_id = -1;
  int32_t audioseparator_id = -1;
  int32_t transcribe_id = -1;
  int32_t translate_id = -1;

  // Parallel: language code and its token id.
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_token_ids;
  std::vector<std::string> translation_pairs;  // "src>tgt"
};

transcribe_status load_canary_hparams(const gguf_context* gguf, CanaryHParams& hp);

// Special-id readers (INT32 or UINT32). Required: 4 when absent or of another type.
// Optional: absent leaves -1; another type is 4.
transcribe_status read_required_special_id(const gguf_context* gguf, const char* key, int32_t& out);
transcribe_status read_optional_special_id(const gguf_context* gguf, const char* key, int32_t& out);

// pos_emb_max_len * subsampling_factor * hop_length * 1000 / sample_rate; 0 when any is not positive.
uint64_t max_audio_ms_for(const CanaryHParams& hp);

}  // namespace transcribe::canary
