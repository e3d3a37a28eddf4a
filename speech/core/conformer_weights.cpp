#include "speech/core/conformer_weights.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "ggml-alloc.h"
#include "ggml.h"
#include "speech/core/batch_norm_fold.h"

namespace transcribe {

void bind_pre_encode(TensorLookup& t, const ConformerDims& dims, PreEncodeWeights& w) {
  bind_pre_encode_tensors([&t](const char* name, TensorTypes types,
                               std::initializer_list<int64_t> ne) { return t.get(name, types, ne); },
                          dims.channels, dims.channels * dims.bins, dims.d_model, w);
}

void bind_batch_norm_layer(TensorLookup& t, const ConformerDims& dims, int index,
                           BatchNormConformerLayer& l) {
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, "enc.blocks.%d.", index);
  bind_batch_norm_block([&t](const std::string& name, TensorTypes types,
                             std::initializer_list<int64_t> ne) { return t.get(name, types, ne); },
                        [&dims](const std::string&) { return dims.d_ff; }, prefix, dims.d_model, dims.n_heads,
                        dims.conv_kernel, l, &BatchNormConformerLayer::bn_mean,
                        &BatchNormConformerLayer::bn_var);
}

transcribe_status fuse_layer_batch_norms(std::vector<BatchNormConformerLayer>& layers, int64_t d,
                                         ggml_backend_t backend, ggml_context** out_ctx,
                                         ggml_backend_buffer_t* out_buffer) {
  if (layers.empty()) return TRANSCRIBE_OK;
  if (backend == nullptr || out_ctx == nullptr || out_buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;
  ggml_init_params params{2 * layers.size() * ggml_tensor_overhead() + 256, nullptr, true};
  *out_ctx = ggml_init(params);
  if (*out_ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  new_batch_norm_tensors(layers, *out_ctx, d);
  *out_buffer = ggml_backend_alloc_ctx_tensors(*out_ctx, backend);
  if (*out_buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;
  fold_batch_norms(layers, d, &BatchNormConformerLayer::bn_mean, &BatchNormConformerLayer::bn_var);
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
