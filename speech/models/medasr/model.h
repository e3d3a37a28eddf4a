// The MedASR model: log-mel front-end, dense and convolutional subsampling, rotary
// conformer blocks with folded batch norm, and a CTC head inside the graph.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/core/conformer.h"
#include "speech/core/family_keys.h"
#include "speech/core/family_model.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/model.h"

// Describes a loaded MedASR model and the steps that fill it. Hyperparameters come from the GGUF
// metadata, and binding the tensors hands each block's raw batch norm out in a separate list. That
// list is then folded into host-side scale and shift vectors, which a run uploads into its graph.
// The frame helpers turn mel and encoder frame counts into lengths and durations, so that a run
// can reject or warn about audio before it builds a graph.
struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace transcribe {
extern const transcribe_arch_ops medasr_arch_ops;
}

namespace transcribe::medasr {

struct MedAsrHParams : FrontendGeometry {
  int32_t n_layers = 0;
  int32_t hidden = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t intermediate = 0;
  std::string hidden_act;
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 1.0f;
  float conv_residual_w1 = 1.0f;
  float ff_residual_w0 = 1.0f;
  float ff_residual_w1 = 1.0f;
  float layer_norm_eps = 1e-5f;
  // Compared with the encoder frame count of each utterance; a longer one is still transcribed,
  // with a warning.
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0.0f;
  float rope_theta = 10000.0f;
  std::string rope_type;
  int32_t num_mel_bins = 0;
  int32_t sub_kernel = 0;
  int32_t sub_stride = 0;
  int32_t sub_channels = 0;
  int32_t sub_n_layers = 0;
  int32_t vocab_size = 0;
  // A frame whose best id equals this emits nothing and lets the same token be emitted again right
  // after it.
  int32_t blank_id = 0;
  std::string pad_mode;
  std::string mel_norm;
  float log_clamp_min = 0.0f;
  float mel_lower_hz = 0.0f;
  float mel_upper_hz = 0.0f;
};

// Batch norm has no member here: its raw tensors travel as a RawBatchNorm, and the folded values
// live in the model's bn_scale and bn_shift.
struct MedAsrBlock {
  ggml_tensor* norm_ff1 = nullptr;
  ggml_tensor* ff1_up = nullptr;
  ggml_tensor* ff1_down = nullptr;
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* attn_q = nullptr;
  ggml_tensor* attn_k = nullptr;
  ggml_tensor* attn_v = nullptr;
  ggml_tensor* attn_o = nullptr;
  ggml_tensor* norm_conv = nullptr;
  ggml_tensor* pw1 = nullptr;
  ggml_tensor* dw = nullptr;
  ggml_tensor* pw2 = nullptr;
  ggml_tensor* norm_ff2 = nullptr;
  ggml_tensor* ff2_up = nullptr;
  ggml_tensor* ff2_down = nullptr;
  ggml_tensor* norm_post = nullptr;
};

// Weight, bias, running mean and running variance of one block's batch norm.
using RawBatchNorm = std::array<ggml_tensor*, 4>;

struct MedAsrTensors {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor* dense0_w = nullptr;
  ggml_tensor* dense0_b = nullptr;
  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* dense1_w = nullptr;
  ggml_tensor* dense1_b = nullptr;
  std::vector<MedAsrBlock> blocks;
  ggml_tensor* out_norm = nullptr;
  ggml_tensor* ctc_w = nullptr;  // [1, hidden, vocab]
  ggml_tensor* ctc_b = nullptr;
};

// The table address given to the base is what a run compares before it casts a transcribe_model to
// this type.
struct MedAsrModel : FamilyModel<MedAsrHParams> {
  MedAsrModel() : FamilyModel(&medasr_arch_ops) {}

  MedAsrTensors tensors;
  // Indexed like the scale inputs of the encoder graph, so entry i must belong to block i. The
  // values live in host memory and are uploaded again for each graph a run prepares.
  std::vector<std::vector<float>> bn_scale;  // per block, hidden values
  std::vector<std::vector<float>> bn_shift;
  // A run is refused as an invalid argument while this is empty.
  std::optional<MelFrontend> frontend;
};

transcribe_status medasr_load(const ModelMeta* meta, const transcribe_model_load_params* params,
                              transcribe_model** out);
transcribe_status medasr_read_hparams(const gguf_context* gguf, MedAsrHParams& out);
transcribe_status medasr_bind_tensors(ggml_context* ctx, const MedAsrHParams& hp, MedAsrTensors& out,
                                      std::vector<RawBatchNorm>& raw_bn);
// At inference a batch norm is an affine map per channel, which is why four tensors can become one
// scale and one shift.
transcribe_status fuse_batch_norm(const MedAsrHParams& hp, std::vector<RawBatchNorm>& raw_bn,
                                  std::vector<std::vector<float>>& scale,
                                  std::vector<std::vector<float>>& shift);

int64_t medasr_frame_ms(const MedAsrHParams& hp);
int64_t medasr_max_audio_ms(const MedAsrHParams& hp);
// Encoder frames for `mel_frames` input frames (0 when too short).
int medasr_encoder_frames(const MedAsrHParams& hp, int mel_frames);

}  // namespace transcribe::medasr
