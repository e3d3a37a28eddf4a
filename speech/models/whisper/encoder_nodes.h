// Nodes of the encoder's graph on a CPU backend that each do in one pass over a window's
// activations what two or three ggml nodes did in as many: a window's elementwise work (norms,
// biases, residual sums, the GELU and the copies that lay keys and values out head by head) was
// about a tenth of its time beyond the products and the attention. Each gives what those nodes
// give, to the bit, except the GELU, whose error function is the eight-wide one of erf_gelu.h.
// Inputs are F32 and contiguous.
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace transcribe::whisper {

// GELU(x + bias), bias of x's rows (ne0 values).
ggml_tensor* bias_gelu_node(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);

// Layer norm (epsilon 1e-5) of every row of x, times w, plus b.
ggml_tensor* layer_norm_node(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);

// residual + (y + bias), all [d, T] but the bias [d].
ggml_tensor* bias_residual_node(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, ggml_tensor* residual);

// y + bias (bias may be null) of [d, T], laid out head by head: [d / n_heads, T, n_heads].
ggml_tensor* heads_node(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, int32_t n_heads);

}  // namespace transcribe::whisper
