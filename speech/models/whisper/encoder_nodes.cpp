/*
 * Builds custom ggml nodes for the encoder and holds the callbacks that compute them. Each builder
 * puts its operands in an argument array, which the callback finds again in the same order as
 * dst->src, so the two must change together. ggml calls the callback once per thread; share gives
 * each thread its own range of rows, so the threads write disjoint parts of dst without locking.
 */
#include "speech/models/whisper/encoder_nodes.h"

#include <algorithm>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "ggml.h"
#include "speech/models/whisper/erf_gelu.h"
#include "speech/models/whisper/layer_norm_row.h"

namespace transcribe::whisper {
namespace {

constexpr float kNormEps = 1e-5f;

// The rows [first, last) of `rows` this thread computes.
void share(int64_t rows, int ith, int nth, int64_t& first, int64_t& last) {
  // Neighbouring ranges meet exactly and cover every row: 10 rows over 4 threads give [0,2),
  // [2,5), [5,7) and [7,10). With more threads than rows some ranges are empty.
  first = rows * ith / nth;
  last = rows * (ith + 1) / nth;
}

// Passes null through, so an operand left out of the node's arguments reaches the row functions as
// a null pointer.
const float* f32(const ggml_tensor* t) {
  return t != nullptr ? static_cast<const float*>(t->data) : nullptr;
}

void bias_gelu_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t n = x->ne[0];
  int64_t first = 0, last = 0;
  share(ggml_nrows(x), ith, nth, first, last);
  for (int64_t r = first; r < last; ++r)
    erf_gelu(f32(x) + r * n, f32(dst->src[1]), static_cast<float*>(dst->data) + r * n,
             static_cast<size_t>(n));
}

// out = a + b, or a + (b + c) when c is given, as ggml's sums give them.
void add_row(const float* a, const float* b, const float* c, float* out, int64_t n) {
  // The grouping matters in float: with a = 1e8, b = -1e8 and c = 1, a + (b + c) gives 0 while (a
  // + b) + c gives 1. The vector loop and the scalar tail therefore both add b and c first.
  int64_t i = 0;
#if defined(__AVX2__)
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(b + i);
    if (c != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(c + i));
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(a + i), v));
  }
#endif
  for (; i < n; ++i) out[i] = a[i] + (c != nullptr ? b[i] + c[i] : b[i]);
}

void norm_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t n = x->ne[0];
  int64_t first = 0, last = 0;
  share(ggml_nrows(x), ith, nth, first, last);
  // src[2] is null when the node was built without b.
  if (first < last)
    layer_norm_rows(f32(x) + first * n, n, last - first, kNormEps, f32(dst->src[1]), f32(dst->src[2]),
                    static_cast<float*>(dst->data) + first * n);
}

void bias_residual_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* y = dst->src[0];
  const float* bias = f32(dst->src[1]);
  const float* residual = f32(dst->src[2]);
  const int64_t n = y->ne[0];
  int64_t first = 0, last = 0;
  share(ggml_nrows(y), ith, nth, first, last);
  // The one bias row is added to each row of y before the residual.
  for (int64_t r = first; r < last; ++r)
    add_row(residual + r * n, f32(y) + r * n, bias, static_cast<float*>(dst->data) + r * n, n);
}

// dst [hd, T, H] from y [d, T]: row t's head h goes to rows (h, t).
void heads_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* y = dst->src[0];
  const float* bias = f32(dst->src[1]);
  const int64_t hd = dst->ne[0], T = dst->ne[1], H = dst->ne[2];
  int64_t first = 0, last = 0;
  share(T, ith, nth, first, last);
  auto* out = static_cast<float*>(dst->data);
  // Threads split the time steps, and a step writes only its own row within each head. With hd =
  // 2, T = 3 and H = 2, step 1 of head 1 is read from element 6 and written from element 8.
  for (int64_t t = first; t < last; ++t) {
    const float* in = f32(y) + t * hd * H;
    for (int64_t h = 0; h < H; ++h) {
      float* to = out + (h * T + t) * hd;
      const float* from = in + h * hd;
      if (bias != nullptr) {
        add_row(bias + h * hd, from, nullptr, to, hd);  // the sum commutes: ggml's y + bias
      } else {
        std::copy(from, from + hd, to);
      }
    }
  }
}

}  // namespace

ggml_tensor* bias_gelu_node(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  ggml_tensor* args[] = {x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2, bias_gelu_rows,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* layer_norm_node(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  // b stays last so that leaving it out only shortens the argument count.
  ggml_tensor* args[] = {x, w, b};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args,
                        b != nullptr ? 3 : 2, norm_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* bias_residual_node(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, ggml_tensor* residual) {
  ggml_tensor* args[] = {y, bias, residual};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3], args, 3,
                        bias_residual_rows, GGML_N_TASKS_MAX, nullptr);
}

// y's row length must be a multiple of n_heads, since the callback takes hd * n_heads as the
// stride of an input row.
ggml_tensor* heads_node(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, int32_t n_heads) {
  ggml_tensor* args[] = {y, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0] / n_heads, y->ne[1], n_heads, 1, args,
                        bias != nullptr ? 2 : 1, heads_rows, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::whisper
