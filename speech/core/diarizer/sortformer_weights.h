// The sortformer diarizer's tensors: a FastConformer encoder (pre-encoder and layers, with
// the batch norms folded at load) and the head (projection, post-LN transformer blocks and
// the sigmoid speaker head). The record is shared by a sortformer file and by a parakeet
// file that embeds the diarizer under a name prefix.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "speech/core/conformer.h"
#include "speech/core/diarizer/sortformer_hparams.h"
#include "speech/core/mel_frontend.h"
#include "speech/core/tensor_store.h"
#include "speech/include/transcribe.h"

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace transcribe::sortformer {

struct SortformerLayerWeights {
  ConformerLayerWeights block;  // bn_scale and bn_shift are the folded batch norm
  ggml_tensor* bn_weight = nullptr;
  ggml_tensor* bn_bias = nullptr;
  ggml_tensor* bn_running_mean = nullptr;
  ggml_tensor* bn_running_var = nullptr;
};

struct SortformerConformerWeights {
  PreEncodeWeights pre_encode;
  std::vector<SortformerLayerWeights> layers;
};

struct SortformerTransformerBlock {
  ggml_tensor* norm_1_w = nullptr;
  ggml_tensor* norm_1_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* norm_2_w = nullptr;
  ggml_tensor* norm_2_b = nullptr;
  ggml_tensor* ff_in_w = nullptr;
  ggml_tensor* ff_in_b = nullptr;
  ggml_tensor* ff_out_w = nullptr;
  ggml_tensor* ff_out_b = nullptr;
};

struct SortformerHeadWeights {
  ggml_tensor* encoder_proj_w = nullptr;  // [D, E]
  ggml_tensor* encoder_proj_b = nullptr;
  std::vector<SortformerTransformerBlock> blocks;
  ggml_tensor* fc1_w = nullptr;  // [E, E]
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* single_spk_head_w = nullptr;  // [E, S]
  ggml_tensor* single_spk_head_b = nullptr;
  ggml_tensor* spk_head_w = nullptr;  // [2E, S], present but never computed
  ggml_tensor* spk_head_b = nullptr;
};

// Everything a diarizer needs to run, whoever loaded it. The folded batch norms live in a
// context and buffer of their own; release() frees them (before the backends they are on).
struct SortformerDiarizer {
  SortformerDiarizer() = default;
  ~SortformerDiarizer();
  SortformerDiarizer(const SortformerDiarizer&) = delete;
  SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;
  void release();

  SortformerHParams hparams;
  SortformerConformerWeights conformer;
  SortformerHeadWeights head;
  TensorStore batch_norm;
  std::optional<MelFrontend> frontend;
};

// Binds the conformer tensors, then the head tensors, named `prefix` + the file's name.
// 0, or 4 after a message naming the first tensor that is missing or misshapen.
transcribe_status sortformer_bind_tensors(ggml_context* weights, const std::string& prefix,
                                          const SortformerHParams& hp, SortformerConformerWeights& conformer,
                                          SortformerHeadWeights& head);

// The diarizer inside another family's file: its keys from `gguf`, its tensors from
// `weights` (the file's tensors, already bound to backend memory or about to be) under
// `prefix`. 1 without metadata or context; otherwise the status of the reads.
transcribe_status sortformer_load_embedded(const gguf_context* gguf, ggml_context* weights,
                                           const std::string& prefix, SortformerDiarizer& out);

// scale = w / sqrt(var + 1e-5), shift = b - mean * scale per layer, in a context and buffer
// of their own on `backend` (handed to the caller). 0, or 8 when they cannot be made.
transcribe_status sortformer_fold_batchnorm(std::vector<SortformerLayerWeights>& layers, int32_t d_model,
                                            ggml_backend* backend, TensorStore& out);
transcribe_status sortformer_fold_batchnorm_embedded(SortformerDiarizer& diarizer, ggml_backend* backend);

// Builds the diarizer's own log-mel front-end; 4 when its settings are unusable.
transcribe_status sortformer_build_frontend(SortformerDiarizer& diarizer);

}  // namespace transcribe::sortformer
