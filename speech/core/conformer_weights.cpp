#include "speech/core/conformer_weights.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "ggml-alloc.h"
#include "ggml.h"

namespace transcribe {

void bind_pre_encode(TensorLookup& t, const ConformerDims& dims, PreEncodeWeights& w) {
  const int64_t c = dims.channels;
  w.conv0_w = t.get("enc.pre_encode.conv.0.weight", kConvTypes, {3, 3, 1, c});
  w.conv0_b = t.get("enc.pre_encode.conv.0.bias", kF32Types, {c});
  w.conv2_w = t.get("enc.pre_encode.conv.2.weight", kConvTypes, {3, 3, 1, c});
  w.conv2_b = t.get("enc.pre_encode.conv.2.bias", kF32Types, {c});
  w.conv3_w = t.get("enc.pre_encode.conv.3.weight", kConvTypes, {1, 1, c, c});
  w.conv3_b = t.get("enc.pre_encode.conv.3.bias", kF32Types, {c});
  w.conv5_w = t.get("enc.pre_encode.conv.5.weight", kConvTypes, {3, 3, 1, c});
  w.conv5_b = t.get("enc.pre_encode.conv.5.bias", kF32Types, {c});
  w.conv6_w = t.get("enc.pre_encode.conv.6.weight", kConvTypes, {1, 1, c, c});
  w.conv6_b = t.get("enc.pre_encode.conv.6.bias", kF32Types, {c});
  w.out_w = t.get("enc.pre_encode.out.weight", kMatrixTypes, {c * dims.bins, dims.d_model});
  w.out_b = t.get("enc.pre_encode.out.bias", kF32Types, {dims.d_model});
}

void bind_batch_norm_layer(TensorLookup& t, const ConformerDims& dims, int index,
                           BatchNormConformerLayer& l) {
  const int64_t d = dims.d_model;
  const int64_t f = dims.d_ff;
  const int64_t h = dims.n_heads;
  const int64_t k = dims.conv_kernel;
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, "enc.blocks.%d.", index);
  auto name = [&prefix](const char* suffix) { return std::string(prefix) + suffix; };
  ConformerLayerWeights& b = l.block;
  b.ff1_norm_w = t.get(name("norm_ff1.weight"), kF32Types, {d});
  b.ff1_norm_b = t.get(name("norm_ff1.bias"), kF32Types, {d});
  b.ff1_w1 = t.get(name("ff1.linear1.weight"), kMatrixTypes, {d, f});
  b.ff1_b1 = t.get(name("ff1.linear1.bias"), kF32Types, {f});
  b.ff1_w2 = t.get(name("ff1.linear2.weight"), kMatrixTypes, {f, d});
  b.ff1_b2 = t.get(name("ff1.linear2.bias"), kF32Types, {d});
  b.att_norm_w = t.get(name("norm_attn.weight"), kF32Types, {d});
  b.att_norm_b = t.get(name("norm_attn.bias"), kF32Types, {d});
  b.q_w = t.get(name("attn.linear_q.weight"), kMatrixTypes, {d, d});
  b.q_b = t.get(name("attn.linear_q.bias"), kF32Types, {d});
  b.k_w = t.get(name("attn.linear_k.weight"), kMatrixTypes, {d, d});
  b.k_b = t.get(name("attn.linear_k.bias"), kF32Types, {d});
  b.v_w = t.get(name("attn.linear_v.weight"), kMatrixTypes, {d, d});
  b.v_b = t.get(name("attn.linear_v.bias"), kF32Types, {d});
  b.out_w = t.get(name("attn.linear_out.weight"), kMatrixTypes, {d, d});
  b.out_b = t.get(name("attn.linear_out.bias"), kF32Types, {d});
  b.pos_w = t.get(name("attn.linear_pos.weight"), kMatrixTypes, {d, d});
  b.pos_bias_u = t.get(name("attn.pos_bias_u"), kF32Types, {d / h, h});
  b.pos_bias_v = t.get(name("attn.pos_bias_v"), kF32Types, {d / h, h});
  b.conv_norm_w = t.get(name("norm_conv.weight"), kF32Types, {d});
  b.conv_norm_b = t.get(name("norm_conv.bias"), kF32Types, {d});
  b.pw1_w = t.get(name("conv.pointwise1.weight"), kConvTypes, {1, d, 2 * d});
  b.pw1_b = t.get(name("conv.pointwise1.bias"), kF32Types, {2 * d});
  b.dw_w = t.get(name("conv.depthwise.weight"), kConvTypes, {k, 1, d});
  b.dw_b = t.get(name("conv.depthwise.bias"), kF32Types, {d});
  b.pw2_w = t.get(name("conv.pointwise2.weight"), kConvTypes, {1, d, d});
  b.pw2_b = t.get(name("conv.pointwise2.bias"), kF32Types, {d});
  l.bn_weight = t.get(name("conv.bn.weight"), kF32Types, {d});
  l.bn_bias = t.get(name("conv.bn.bias"), kF32Types, {d});
  l.bn_mean = t.get(name("conv.bn.running_mean"), kF32Types, {d});
  l.bn_var = t.get(name("conv.bn.running_var"), kF32Types, {d});
  b.ff2_norm_w = t.get(name("norm_ff2.weight"), kF32Types, {d});
  b.ff2_norm_b = t.get(name("norm_ff2.bias"), kF32Types, {d});
  b.ff2_w1 = t.get(name("ff2.linear1.weight"), kMatrixTypes, {d, f});
  b.ff2_b1 = t.get(name("ff2.linear1.bias"), kF32Types, {f});
  b.ff2_w2 = t.get(name("ff2.linear2.weight"), kMatrixTypes, {f, d});
  b.ff2_b2 = t.get(name("ff2.linear2.bias"), kF32Types, {d});
  b.final_norm_w = t.get(name("norm_out.weight"), kF32Types, {d});
  b.final_norm_b = t.get(name("norm_out.bias"), kF32Types, {d});
}

transcribe_status fuse_layer_batch_norms(std::vector<BatchNormConformerLayer>& layers, int64_t d,
                                         ggml_backend_t backend, ggml_context** out_ctx,
                                         ggml_backend_buffer_t* out_buffer) {
  if (layers.empty()) return TRANSCRIBE_OK;
  if (backend == nullptr || out_ctx == nullptr || out_buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;
  ggml_init_params params{2 * layers.size() * ggml_tensor_overhead() + 256, nullptr, true};
  *out_ctx = ggml_init(params);
  if (*out_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  for (BatchNormConformerLayer& l : layers) {
    l.block.bn_scale = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, d);
    l.block.bn_shift = ggml_new_tensor_1d(*out_ctx, GGML_TYPE_F32, d);
  }
  *out_buffer = ggml_backend_alloc_ctx_tensors(*out_ctx, backend);
  if (*out_buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;
  const size_t bytes = static_cast<size_t>(d) * sizeof(float);
  std::vector<float> w(d), b(d), m(d), v(d), scale(d), shift(d);
  for (BatchNormConformerLayer& l : layers) {
    ggml_backend_tensor_get(l.bn_weight, w.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_bias, b.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_mean, m.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_var, v.data(), 0, bytes);
    for (int64_t c = 0; c < d; ++c) {
      scale[c] = w[c] / std::sqrt(v[c] + 1e-5f);
      shift[c] = b[c] - m[c] * scale[c];
    }
    ggml_backend_tensor_set(l.block.bn_scale, scale.data(), 0, bytes);
    ggml_backend_tensor_set(l.block.bn_shift, shift.data(), 0, bytes);
  }
  return TRANSCRIBE_OK;
}

std::vector<PromotionSlot> f16_pointwise_slots(std::vector<BatchNormConformerLayer>& layers) {
  std::vector<PromotionSlot> slots;
  for (BatchNormConformerLayer& l : layers) {
    for (ggml_tensor** slot : {&l.block.pw1_w, &l.block.pw2_w}) {
      if (*slot != nullptr && (*slot)->type == GGML_TYPE_F16) slots.push_back({slot, *slot});
    }
  }
  return slots;
}

}  // namespace transcribe
