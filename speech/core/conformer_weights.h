// Binding the tensors of the FastConformer encoders that carry every bias and a batch norm
// in their convolution module (names "enc.pre_encode.*" and "enc.blocks.N.*"), and the two
// load-time transforms of their weights: folding each batch norm into a per-channel scale
// and shift, and listing the F16 pointwise kernels for promotion to F32.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/conformer.h"
#include "speech/core/gguf_load.h"
#include "speech/core/weights.h"
#include "speech/include/transcribe.h"

namespace transcribe {

struct ConformerDims {
  int64_t d_model = 0;
  int64_t n_heads = 1;
  int64_t d_ff = 0;
  int64_t conv_kernel = 0;
  int64_t channels = 0;  // subsampling channels
  int64_t bins = 0;      // mel bins left after the subsampling
};

struct BatchNormConformerLayer {
  ConformerLayerWeights block;  // bn_scale and bn_shift are made by fuse_layer_batch_norms
  ggml_tensor* bn_weight = nullptr;
  ggml_tensor* bn_bias = nullptr;
  ggml_tensor* bn_mean = nullptr;
  ggml_tensor* bn_var = nullptr;
};

void bind_pre_encode(TensorLookup& t, const ConformerDims& dims, PreEncodeWeights& w);
// Layer `index`, every bias required; "attn.linear_pos" has none.
void bind_batch_norm_layer(TensorLookup& t, const ConformerDims& dims, int index, BatchNormConformerLayer& l);

// scale = weight / sqrt(running_var + 1e-5), shift = bias - running_mean * scale, into a
// context and buffer of their own on `backend` (handed to the caller). 0 or 8.
transcribe_status fuse_layer_batch_norms(std::vector<BatchNormConformerLayer>& layers, int64_t d_model,
                                         ggml_backend_t backend, ggml_context** out_ctx,
                                         ggml_backend_buffer_t* out_buffer);

// Each layer's F16 pointwise1 then pointwise2 kernel, with its slot.
std::vector<PromotionSlot> f16_pointwise_slots(std::vector<BatchNormConformerLayer>& layers);

}  // namespace transcribe
