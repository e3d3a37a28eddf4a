// The Moonshine model: raw 16 kHz samples through a three-layer convolutional stem and a
// rotary transformer encoder; a rotary decoder with cross-attention whose output matrix is
// the token embedding. One architecture for every size and single-language variant.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/encdec_blocks.h"
#include "speech/core/family_model.h"
#include "speech/core/model.h"
#include "speech/core/rotary_model.h"

struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace transcribe {
extern const transcribe_arch_ops moonshine_arch_ops;
}

namespace transcribe::moonshine {

constexpr const char* kFamily = "moonshine";

struct MoonshineHParams : RotaryHParams {
  bool tie_word_embeddings = true;
  float partial_rotary_factor = 0.9f;
  std::vector<int32_t> conv_channels;
  std::vector<int32_t> conv_kernel_sizes;
  std::vector<int32_t> conv_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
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

// Shapes of the attentions of the two stacks (the decoder's: rotary_model.h).
rotary_encdec::AttentionShape encoder_attention(const MoonshineHParams& hp, bool flash);
rotary_encdec::Rotary encoder_rotary(const MoonshineHParams& hp);
rotary_encdec::Rotary decoder_rotary(const MoonshineHParams& hp);

}  // namespace transcribe::moonshine
