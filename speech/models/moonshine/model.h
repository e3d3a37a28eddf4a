// The Moonshine model: raw 16 kHz samples through a three-layer convolutional stem and a
// rotary transformer encoder; a rotary decoder with cross-attention whose output matrix is
// the token embedding. One architecture for every size and single-language variant.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/core/encdec_blocks.h"
#include "speech/core/family_model.h"
#include "speech/core/model.h"
#include "speech/core/rotary_model.h"
#include "speech/core/tokenizer.h"
#include "speech/core/weights.h"

struct ggml_backend_buffer;
struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace transcribe {
extern const transcribe_arch_ops moonshine_arch_ops;
}

namespace transcribe::moonshine {

constexpr const char* kFamily = "moonshine";

struct MoonshineHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_n_kv_heads = 0;
  int32_t enc_ffn_dim = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_n_kv_heads = 0;
  int32_t dec_ffn_dim = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::vector<int32_t> conv_channels;
  std::vector<int32_t> conv_kernel_sizes;
  std::vector<int32_t> conv_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

using MoonshineEncoderLayer = rotary_encdec::EncoderLayerWeights;
using MoonshineDecoderLayer = rotary_encdec::DecoderLayerWeights;

struct MoonshineWeights {
  ggml_tensor* conv0_w = nullptr;  // [k0, 1, c0]
  ggml_tensor* conv1_w = nullptr;  // [k1, c0, c1]
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;  // [k2, c1, c2]
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv_norm_w = nullptr;
  ggml_tensor* conv_norm_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<MoonshineEncoderLayer> encoder;
  ggml_tensor* token_embd = nullptr;  // [D, V], also the output matrix
  ggml_tensor* dec_final_norm = nullptr;
  std::vector<MoonshineDecoderLayer> decoder;
};

struct MoonshineModel : FamilyModel<MoonshineHParams> {
  MoonshineModel() : FamilyModel(&moonshine_arch_ops) {}

  MoonshineWeights weights;
};

using MoonshineKvCache = rotary_encdec::KvCache;

struct MoonshineSession : RotarySession {
  std::vector<float> encoder_out;  // T_enc x D of the utterance encoded last by run
  int32_t T_enc = 0;
};

transcribe_status load(const ModelMeta* meta, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n_utterances,
                            const transcribe_run_params* params);

transcribe_status read_hparams(const gguf_context* gguf, MoonshineHParams& out);
transcribe_status load_tensors(ggml_context* weights, const MoonshineHParams& hparams, MoonshineWeights& out);

// Frees the session's compute context and makes a new metadata-only one of `bytes`.
bool reset_compute_ctx(MoonshineSession& session, size_t bytes);

// Shapes of the attentions of the two stacks.
rotary_encdec::AttentionShape encoder_attention(const MoonshineHParams& hp, bool flash);
rotary_encdec::AttentionShape decoder_attention(const MoonshineHParams& hp, bool flash);
rotary_encdec::Rotary encoder_rotary(const MoonshineHParams& hp);
rotary_encdec::Rotary decoder_rotary(const MoonshineHParams& hp);

}  // namespace transcribe::moonshine
