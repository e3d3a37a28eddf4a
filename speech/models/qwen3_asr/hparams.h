// Hyperparameters of a qwen3_asr model, one field per GGUF key in the order load reads
// them, plus the ids load takes from the tokenizer.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/audio_encoder_shape.h"
#include "speech/core/causal_decoder_keys.h"
#include "speech/core/family_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::qwen3_asr {

// A UINT32 key beyond the int range is refused as it is read, by its bound; only a token id
// reads as -1 ("none").
struct QwenAsrHParams : ChunkedFrontendKeys, AudioEncoderShape, CausalDecoderShape {
  int32_t downsample_hidden = 0;
  int32_t output_dim = 0;
  int32_t n_window = 0;  // half a chunk, in mel frames
  int32_t n_window_infer = 0;
  int32_t conv_chunksize = 0;

  int32_t mrope_section_t = 0;
  int32_t mrope_section_h = 0;
  int32_t mrope_section_w = 0;
  bool mrope_interleaved = true;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  int32_t audio_token_id = 0;
  int32_t audio_start_token_id = 0;
  int32_t audio_end_token_id = 0;

  // From the tokenizer at load.
  int32_t eos_id = -1;
  int32_t tokenizer_vocab = 0;
};

// Reads every key in table order, then validates; 0 or 4 after the message.
transcribe_status read_hparams(const gguf_context* gguf, QwenAsrHParams& hp);

// The longest audio whose tokens fit the context beside the prompt and the generation
// reserve: eight hops per audio token. 0 when the file does not state the sizes it needs.
uint64_t compute_max_audio_ms(const QwenAsrHParams& hp);

// Tokens kept free for generation after the prompt, and the generation budget.
inline constexpr int32_t kGenerationBudget = 256;

// Mel bins left after the three stride-2 convolutions.
int64_t mel_bins_after_convs(int64_t bins);

}  // namespace transcribe::qwen3_asr
