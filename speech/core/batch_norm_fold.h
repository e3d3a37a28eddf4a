// The conformer's convolution batch norm folded for inference into the scale and shift its
// block applies (bn_scale, bn_shift): scale = weight / sqrt(var + 1e-5), shift = bias -
// mean * scale. The families bind the four statistics under their own field names.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/tensor_store.h"
#include "speech/include/transcribe.h"

namespace transcribe {

// Describes a scale and a shift of `d` values for every layer in `ctx` (no data yet).
template <class Layer>
void new_batch_norm_tensors(std::vector<Layer>& layers, ggml_context* ctx, int64_t d) {
  for (Layer& l : layers) {
    l.block.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
    l.block.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
  }
}

// Fills every layer's allocated scale and shift from its weight, bias, `mean` and `var`.
template <class Layer>
void fold_batch_norms(std::vector<Layer>& layers, int64_t d, ggml_tensor* Layer::*mean,
                      ggml_tensor* Layer::*var) {
  const size_t bytes = static_cast<size_t>(d) * sizeof(float);
  std::vector<float> w(d), b(d), m(d), v(d), scale(d), shift(d);
  for (Layer& l : layers) {
    ggml_backend_tensor_get(l.bn_weight, w.data(), 0, bytes);
    ggml_backend_tensor_get(l.bn_bias, b.data(), 0, bytes);
    ggml_backend_tensor_get(l.*mean, m.data(), 0, bytes);
    ggml_backend_tensor_get(l.*var, v.data(), 0, bytes);
    for (int64_t c = 0; c < d; ++c) {
      scale[c] = w[c] / std::sqrt(v[c] + 1e-5f);
      shift[c] = b[c] - m[c] * scale[c];
    }
    ggml_backend_tensor_set(l.block.bn_scale, scale.data(), 0, bytes);
    ggml_backend_tensor_set(l.block.bn_shift, shift.data(), 0, bytes);
  }
}

// Every layer's scale and shift made in a context and buffer of their own on `backend`
// (handed to the caller), then folded as above. 0, or 8 when they cannot be made; no buffer
// for no layers.
template <class Layer>
transcribe_status fold_batch_norms_on(std::vector<Layer>& layers, int64_t d, ggml_tensor* Layer::*mean,
                                      ggml_tensor* Layer::*var, ggml_backend_t backend, TensorStore& out) {
  if (backend == nullptr) return TRANSCRIBE_ERR_BACKEND;
  ggml_init_params params{ggml_tensor_overhead() * layers.size() * 2 + 256, nullptr, true};
  out.ctx.reset(ggml_init(params));
  if (out.ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  new_batch_norm_tensors(layers, out.ctx.get(), d);
  if (layers.empty()) return TRANSCRIBE_OK;
  out.buffer.reset(ggml_backend_alloc_ctx_tensors(out.ctx.get(), backend));
  if (out.buffer == nullptr) return TRANSCRIBE_ERR_BACKEND;
  fold_batch_norms(layers, d, mean, var);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
