// Binding the tensors of the FastConformer encoders that carry every bias and a batch norm
// in their convolution module (names "enc.pre_encode.*" and "enc.blocks.N.*"), and the two
// load-time transforms of their weights: folding each batch norm into a per-channel scale
// and shift, and listing the F16 pointwise kernels for promotion to F32.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/conformer.h"
#include "speech/core/gguf_load.h"
#include "speech/core/tensor_store.h"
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

// The pre-encode's tensors in the order the files store them, each from `get(name, types,
// shape)`: `c` channels, and `in_width` values into the output projection of `d`.
template <class Get>
void bind_pre_encode_tensors(Get&& get, int64_t c, int64_t in_width, int64_t d, PreEncodeWeights& w) {
  w.conv0_w = get("enc.pre_encode.conv.0.weight", kConvTypes, {3, 3, 1, c});
  w.conv0_b = get("enc.pre_encode.conv.0.bias", kF32Types, {c});
  w.conv2_w = get("enc.pre_encode.conv.2.weight", kConvTypes, {3, 3, 1, c});
  w.conv2_b = get("enc.pre_encode.conv.2.bias", kF32Types, {c});
  w.conv3_w = get("enc.pre_encode.conv.3.weight", kConvTypes, {1, 1, c, c});
  w.conv3_b = get("enc.pre_encode.conv.3.bias", kF32Types, {c});
  w.conv5_w = get("enc.pre_encode.conv.5.weight", kConvTypes, {3, 3, 1, c});
  w.conv5_b = get("enc.pre_encode.conv.5.bias", kF32Types, {c});
  w.conv6_w = get("enc.pre_encode.conv.6.weight", kConvTypes, {1, 1, c, c});
  w.conv6_b = get("enc.pre_encode.conv.6.bias", kF32Types, {c});
  w.out_w = get("enc.pre_encode.out.weight", kMatrixTypes, {in_width, d});
  w.out_b = get("enc.pre_encode.out.bias", kF32Types, {d});
}

// One block's tensors under `prefix` ("enc.blocks.N."), every bias and the convolution's
// batch norm (its running statistics in the layer's `mean` and `var`), in the order the
// files store them; each feed-forward's inner width is `ff_width(name of its first matrix)`.
template <class Layer, class Get, class Width>
void bind_batch_norm_block(Get&& get, Width&& ff_width, const std::string& prefix, int64_t d, int64_t h,
                           int64_t k, Layer& l, ggml_tensor* Layer::*mean, ggml_tensor* Layer::*var) {
  auto n = [&prefix](const char* suffix) { return prefix + suffix; };
  ConformerLayerWeights& b = l.block;
  // A feed-forward half "ff1" or "ff2": its norm, then its two layers around the inner width.
  auto feed_forward = [&](const std::string& half, ggml_tensor*& norm_w, ggml_tensor*& norm_b,
                          ggml_tensor*& w1, ggml_tensor*& b1, ggml_tensor*& w2, ggml_tensor*& b2) {
    norm_w = get(prefix + "norm_" + half + ".weight", kF32Types, {d});
    norm_b = get(prefix + "norm_" + half + ".bias", kF32Types, {d});
    const std::string layers = prefix + half;
    const int64_t f = ff_width(layers + ".linear1.weight");
    w1 = get(layers + ".linear1.weight", kMatrixTypes, {d, f});
    b1 = get(layers + ".linear1.bias", kF32Types, {f});
    w2 = get(layers + ".linear2.weight", kMatrixTypes, {f, d});
    b2 = get(layers + ".linear2.bias", kF32Types, {d});
  };
  feed_forward("ff1", b.ff1_norm_w, b.ff1_norm_b, b.ff1_w1, b.ff1_b1, b.ff1_w2, b.ff1_b2);
  b.att_norm_w = get(n("norm_attn.weight"), kF32Types, {d});
  b.att_norm_b = get(n("norm_attn.bias"), kF32Types, {d});
  b.q_w = get(n("attn.linear_q.weight"), kMatrixTypes, {d, d});
  b.q_b = get(n("attn.linear_q.bias"), kF32Types, {d});
  b.k_w = get(n("attn.linear_k.weight"), kMatrixTypes, {d, d});
  b.k_b = get(n("attn.linear_k.bias"), kF32Types, {d});
  b.v_w = get(n("attn.linear_v.weight"), kMatrixTypes, {d, d});
  b.v_b = get(n("attn.linear_v.bias"), kF32Types, {d});
  b.out_w = get(n("attn.linear_out.weight"), kMatrixTypes, {d, d});
  b.out_b = get(n("attn.linear_out.bias"), kF32Types, {d});
  b.pos_w = get(n("attn.linear_pos.weight"), kMatrixTypes, {d, d});
  b.pos_bias_u = get(n("attn.pos_bias_u"), kF32Types, {d / h, h});
  b.pos_bias_v = get(n("attn.pos_bias_v"), kF32Types, {d / h, h});
  b.conv_norm_w = get(n("norm_conv.weight"), kF32Types, {d});
  b.conv_norm_b = get(n("norm_conv.bias"), kF32Types, {d});
  b.pw1_w = get(n("conv.pointwise1.weight"), kConvTypes, {1, d, 2 * d});
  b.pw1_b = get(n("conv.pointwise1.bias"), kF32Types, {2 * d});
  b.dw_w = get(n("conv.depthwise.weight"), kConvTypes, {k, 1, d});
  b.dw_b = get(n("conv.depthwise.bias"), kF32Types, {d});
  b.pw2_w = get(n("conv.pointwise2.weight"), kConvTypes, {1, d, d});
  b.pw2_b = get(n("conv.pointwise2.bias"), kF32Types, {d});
  l.bn_weight = get(n("conv.bn.weight"), kF32Types, {d});
  l.bn_bias = get(n("conv.bn.bias"), kF32Types, {d});
  l.*mean = get(n("conv.bn.running_mean"), kF32Types, {d});
  l.*var = get(n("conv.bn.running_var"), kF32Types, {d});
  feed_forward("ff2", b.ff2_norm_w, b.ff2_norm_b, b.ff2_w1, b.ff2_b1, b.ff2_w2, b.ff2_b2);
  b.final_norm_w = get(n("norm_out.weight"), kF32Types, {d});
  b.final_norm_b = get(n("norm_out.bias"), kF32Types, {d});
}

void bind_pre_encode(TensorLookup& t, const ConformerDims& dims, PreEncodeWeights& w);
// Layer `index`, every bias required; "attn.linear_pos" has none.
void bind_batch_norm_layer(TensorLookup& t, const ConformerDims& dims, int index, BatchNormConformerLayer& l);

// scale = weight / sqrt(running_var + 1e-5), shift = bias - running_mean * scale, into a
// context and buffer of their own on `backend` (handed to the caller). 0 or 8.
transcribe_status fuse_layer_batch_norms(std::vector<BatchNormConformerLayer>& layers, int64_t d_model,
                                         ggml_backend_t backend, TensorStore& out);

// Each layer's F16 pointwise1 then pointwise2 kernel, with its slot.
template <class Layer>
std::vector<PromotionSlot> f16_pointwise_slots(std::vector<Layer>& layers) {
  std::vector<PromotionSlot> slots;
  for (Layer& l : layers) {
    for (ggml_tensor** slot : {&l.block.pw1_w, &l.block.pw2_w}) {
      if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) slots.push_back({slot, *slot});
    }
  }
  return slots;
}

}  // namespace transcribe
