/*
 * Splits rows into heads and runs scaled dot-product attention, merging the heads again on the way
 * out. Both paths return the same shape, so the caller can switch between them freely.
 */
#include "speech/core/head_attention.h"

#include <cmath>

#include "ggml.h"

namespace transcribe {
namespace {

ggml_tensor* as_f16_mask(ggml_context* ctx, ggml_tensor* mask) {
  if (mask == nullptr || mask->type == GGML_TYPE_F16) return mask;
  return ggml_cast(ctx, mask, GGML_TYPE_F16);
}

}  // namespace

// The width d must divide evenly by n_heads: 512 over 8 gives 64. The permuted view is not
// contiguous.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int32_t d, int32_t n_heads) {
  const int32_t hd = d / n_heads;
  return ggml_permute(ctx, ggml_reshape_3d(ctx, x, hd, n_heads, x->ne[1]), 0, 2, 1, 3);
}

ggml_tensor* head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                            ggml_tensor* mask, int32_t d, int32_t n_heads, bool use_flash) {
  const int32_t hd = d / n_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Batches are flattened into rows: 10 queries in 2 batches give 20.
  const int64_t n_q = q->ne[1] * q->ne[3];
  if (use_flash) {
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, as_f16_mask(ctx, mask), scale, 0.0f, 0.0f);
    ggml_prec_set_acc(out, GGML_PREC_F32);
    return ggml_reshape_2d(ctx, out, d, n_q);  // [hd, H, Tq, B]
  }
  ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [Tk, Tq, H, B]
  // The softmax scales the scores before adding the mask, so mask values apply unscaled.
  scores = ggml_soft_max_ext(ctx, scores, as_f16_mask(ctx, mask), scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [Tk, hd, H, B]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                    // [hd, Tq, H, B]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));            // [hd, H, Tq, B]
  return ggml_reshape_2d(ctx, out, d, n_q);
}

}  // namespace transcribe
