// The tensor table of a parakeet file: names, types and shapes checked against the
// hyperparameters before any graph reads them.
#pragma once

#include <vector>

#include "speech/core/conformer.h"
#include "speech/include/transcribe.h"
#include "speech/models/parakeet/hparams.h"

struct ggml_context;
struct ggml_tensor;

namespace transcribe::parakeet {

struct ParakeetLayerWeights {
  // What the conformer layer reads; bn_scale and bn_shift are the folded batch norm
  // (made at load), conv_ln_w and conv_ln_b the layer norm of layer_norm models.
  ConformerLayerWeights block;
  ggml_tensor* bn_weight = nullptr;
  ggml_tensor* bn_bias = nullptr;
  ggml_tensor* bn_running_mean = nullptr;
  ggml_tensor* bn_running_var = nullptr;
};

struct LstmLayerWeights {
  ggml_tensor* wx = nullptr;    // [P, 4P]
  ggml_tensor* wh = nullptr;    // [P, 4P]
  ggml_tensor* bias = nullptr;  // [4P]
};

struct SpeakerKernel {
  int32_t layer = 0;
  bool background = false;
  ggml_tensor* w0 = nullptr;
  ggml_tensor* b0 = nullptr;
  ggml_tensor* w3 = nullptr;
  ggml_tensor* b3 = nullptr;
};

struct ParakeetWeights {
  PreEncodeWeights pre_encode;
  std::vector<ParakeetLayerWeights> layers;

  ggml_tensor* pred_embed = nullptr;  // [P, V]
  std::vector<LstmLayerWeights> lstm;
  ggml_tensor* joint_enc_w = nullptr;   // [D, J]
  ggml_tensor* joint_enc_b = nullptr;   // [J]
  ggml_tensor* joint_pred_w = nullptr;  // [P, J]
  ggml_tensor* joint_pred_b = nullptr;  // [J]
  ggml_tensor* joint_out_w = nullptr;   // [J, V + X]
  ggml_tensor* joint_out_b = nullptr;   // [V + X]

  ggml_tensor* ctc_w = nullptr;  // [1, D, N]
  ggml_tensor* ctc_b = nullptr;  // [N]

  ggml_tensor* prompt_w0 = nullptr;  // [D + num_prompts, hidden]
  ggml_tensor* prompt_b0 = nullptr;
  ggml_tensor* prompt_w2 = nullptr;  // [hidden, D]
  ggml_tensor* prompt_b2 = nullptr;

  std::vector<SpeakerKernel> speaker_kernels;
};

// Mel bins left after the three subsampling stages.
int32_t pre_encode_bins(const ParakeetHparams& hp);

// Binds every tensor of the table; sets hp.ctc_vocab for CTC models. 0 or 4.
transcribe_status load_parakeet_tensors(ggml_context* ctx, ParakeetHparams& hp, ParakeetWeights& w);

}  // namespace transcribe::parakeet
