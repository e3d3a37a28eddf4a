// Hyperparameters and weight pointers of a whisper model (GGUF or legacy file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/audio_encoder_shape.h"
#include "speech/core/family_keys.h"

struct ggml_tensor;

namespace transcribe::whisper {

// One field per GGUF key, the front end's and the encoder's in the shared records; uint32
// keys are stored bit for bit, so values of 2^31 or more read as negative and fail the
// checks that need them non-negative.
struct WhisperHParams : ChunkedFrontendKeys, AudioEncoderShape {
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_ffn_dim = 0;
  int32_t max_target_positions = 0;
  int32_t vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  bool scale_embedding = false;
  int32_t decoder_start_token_id = -1;
  int32_t no_timestamps_token_id = -1;
  int32_t sot_token_id = -1;
  int32_t transcribe_token_id = -1;
  int32_t translate_token_id = -1;
  int32_t prev_sot_token_id = -1;
  std::vector<int32_t> suppress_tokens;
  std::vector<int32_t> begin_suppress_tokens;
  bool lang_detect = false;
  bool translate = false;
  bool timestamps = false;
};

// One pre-normed attention: its layer norm, then the projections (the key has no bias).
struct WhisperAttention {
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
};

// The pre-normed feed-forward every layer ends with.
struct WhisperFeedForward {
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

struct WhisperEncoderLayer {
  WhisperAttention attn;
  WhisperFeedForward ffn;
};

struct WhisperDecoderLayer {
  WhisperAttention self_attn;
  WhisperAttention cross_attn;
  WhisperFeedForward ffn;
};

struct WhisperWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* enc_pos_emb = nullptr;
  ggml_tensor* enc_final_norm_w = nullptr;
  ggml_tensor* enc_final_norm_b = nullptr;
  std::vector<WhisperEncoderLayer> enc_layers;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_pos_emb = nullptr;
  ggml_tensor* dec_final_norm_w = nullptr;
  ggml_tensor* dec_final_norm_b = nullptr;
  std::vector<WhisperDecoderLayer> dec_layers;
};

}  // namespace transcribe::whisper
