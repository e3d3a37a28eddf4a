// The GigaAM model: log-mel front-end, stride-4 convolutional subsampling, rotary conformer
// blocks, and a CTC or RNN-T head decoded on the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/conformer.h"
#include "speech/core/family_keys.h"
#include "speech/core/family_model.h"
#include "speech/core/model.h"

struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace transcribe {
extern const transcribe_arch_ops gigaam_arch_ops;
}

namespace transcribe::gigaam {

struct GigaamHParams : FrontendGeometry {
  bool head_is_ctc = true;
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subs_kernel_size = 0;
  int32_t pos_emb_max_len = 0;
  int32_t feat_in = 0;
  std::string self_attention_model;
  std::string conv_norm_type;
  // RNN-T head
  int32_t pred_hidden = 0;
  int32_t pred_n_layers = 0;
  int32_t pred_vocab = 0;
  int32_t joint_hidden = 0;
  int32_t joint_n_classes = 0;
  std::string joint_activation;
  // CTC head
  int32_t head_feat_in = 0;
  int32_t head_n_classes = 0;
  // front-end
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  bool center = false;
  std::string mel_norm;
  float log_clamp_min = 0.0f;
  float log_clamp_max = 0.0f;
};

struct GigaamTensors {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  std::vector<ConformerLayerWeights> blocks;
  ggml_tensor* ctc_w = nullptr;  // [1, d_model, classes]
  ggml_tensor* ctc_b = nullptr;
  ggml_tensor* pred_embed = nullptr;  // [H, vocab]
  std::vector<ggml_tensor*> lstm_wx;  // [H, 4H]
  std::vector<ggml_tensor*> lstm_wh;
  std::vector<ggml_tensor*> lstm_b;
  ggml_tensor* joint_enc_w = nullptr;
  ggml_tensor* joint_enc_b = nullptr;
  ggml_tensor* joint_pred_w = nullptr;
  ggml_tensor* joint_pred_b = nullptr;
  ggml_tensor* joint_out_w = nullptr;
  ggml_tensor* joint_out_b = nullptr;
};

struct GigaamLstmLayer {
  std::vector<float> wx;    // 4H rows of H
  std::vector<float> wh;    // 4H rows of H
  std::vector<float> bias;  // 4H: input, forget, cell, output
};

// Host copies of the head weights, row-major [out][in].
struct GigaamHostHead {
  std::vector<float> ctc_w;  // classes rows of d_model
  std::vector<float> ctc_b;
  std::vector<float> embed;  // vocab rows of H
  std::vector<GigaamLstmLayer> lstm;
  std::vector<float> joint_enc_w;  // J rows of d_model
  std::vector<float> joint_enc_b;
  std::vector<float> joint_pred_w;  // J rows of H
  std::vector<float> joint_pred_b;
  std::vector<float> joint_out_w;  // classes rows of J
  std::vector<float> joint_out_b;
};

struct GigaamFrontend {
  int32_t n_bins = 0;
  int32_t num_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::vector<float> window;      // win_length
  std::vector<float> filterbank;  // num_mels rows of n_bins
};

struct GigaamModel : FamilyModel<GigaamHParams> {
  GigaamModel() : FamilyModel(&gigaam_arch_ops) {}

  GigaamTensors tensors;
  GigaamHostHead head;
  GigaamFrontend frontend;
};

transcribe_status gigaam_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                              transcribe_model** out);
transcribe_status gigaam_read_hparams(const gguf_context* gguf, GigaamHParams& out);
transcribe_status gigaam_bind_tensors(ggml_context* ctx, const GigaamHParams& hp, GigaamTensors& out);
GigaamHostHead gigaam_prepare_host_head(const GigaamTensors& tensors, const GigaamHParams& hp);

// num_mels rows of n_frames log-mel values (band-major). 1 for absent or too few samples.
transcribe_status gigaam_frontend_compute(const GigaamFrontend& frontend, const float* samples,
                                          int64_t n_samples, int n_threads, std::vector<float>& features,
                                          int& n_frames);

}  // namespace transcribe::gigaam
