// Hyperparameters of a voxtral model, one field per GGUF key, the ids load derives from the
// tokenizer, and the chunk geometry every run cuts its audio by.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/audio_encoder_shape.h"
#include "speech/core/causal_decoder_keys.h"
#include "speech/core/family_keys.h"
#include "speech/include/transcribe.h"

struct gguf_context;

namespace transcribe::voxtral {

// A UINT32 key beyond the int range is refused as it is read, by its bound; only a token id
// reads as -1 ("none").
struct VoxtralHParams : ChunkedFrontendKeys, AudioEncoderShape, CausalDecoderShape {
  int32_t enc_head_dim = 0;

  int32_t downsample_factor = 0;  // encoder frames stacked per audio token
  int32_t proj_input_dim = 0;
  std::string proj_hidden_act;

  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
  int32_t vocab_size = 0;
  int32_t audio_token_id = 0;

  // From the tokenizer at load.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t tokenizer_vocab = 0;
};

// Reads every key in table order, then validates; 0 or 4 after the message.
transcribe_status read_hparams(const gguf_context* gguf, VoxtralHParams& hp);

// The longest audio the decoder context holds with its prompt overhead and generation
// reserve; 0 when the file does not state the sizes it needs.
uint64_t compute_max_audio_ms(const VoxtralHParams& hp);

// How every run cuts audio: S samples and F mel frames per chunk, A audio tokens per chunk.
struct ChunkGeometry {
  int64_t samples = 0;
  int64_t frames = 0;
  int64_t tokens = 0;
};
ChunkGeometry chunk_geometry(const VoxtralHParams& hp);

// Tokens kept free for generation after the prompt.
inline constexpr int32_t kGenerationReserve = 448;

}  // namespace transcribe::voxtral
