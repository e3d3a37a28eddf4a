/*
 * Connects the shared binding templates to a TensorLookup for layers that keep their batch-norm
 * statistics in bn_mean and bn_var, then passes those layers to the fold. Binding has to come
 * first, since the fold works from the tensor pointers it fills in.
 */
#include "speech/core/conformer_weights.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "ggml-alloc.h"
#include "ggml.h"
#include "speech/core/batch_norm_fold.h"

namespace transcribe {

void bind_pre_encode(TensorLookup& t, const ConformerDims& dims, PreEncodeWeights& w) {
  // The output projection reads channels and bins flattened together: 256 channels of 16 bins make
  // an input width of 4096.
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
                                         ggml_backend_t backend, TensorStore& out) {
  // With no layers there is nothing to fold, and `out` stays as the caller passed it.
  if (layers.empty()) return TRANSCRIBE_OK;
  return fold_batch_norms_on(layers, d, &BatchNormConformerLayer::bn_mean, &BatchNormConformerLayer::bn_var,
                             backend, out);
}

}  // namespace transcribe
