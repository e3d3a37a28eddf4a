/*
 * Adds the graph nodes for rotating heads by position and for attending with them. Callers rotate
 * queries and keys before the attention, since it applies no positions itself. The positions are
 * written separately, once their tensor has memory, because the builders compute nothing.
 */
#include "speech/core/rotary_attention.h"

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "ggml-backend.h"

namespace transcribe {

ggml_tensor* rope_neox(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int n_ctx_orig,
                       float theta) {
  // A frequency scale of 1 and an extension factor of 0 leave the plain rotation, so the closing
  // 32 and 1, the bounds for YaRN blending, have no effect.
  return ggml_rope_ext(ctx, x, positions, nullptr, static_cast<int>(x->ne[0]), GGML_ROPE_TYPE_NEOX,
                       n_ctx_orig, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                  ggml_tensor* mask, bool flash) {
  const int64_t hd = q->ne[0];
  const int64_t heads = q->ne[1];
  const int64_t t = q->ne[2];
  const int64_t batch = q->ne[3];
  // [hd, T, H, B]: one matrix per head.
  auto split = [&](ggml_tensor* m) { return ggml_cont(ctx, ggml_permute(ctx, m, 0, 2, 1, 3)); };
  q = split(q);
  k = split(k);
  v = split(v);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* h = nullptr;
  if (flash && mask == nullptr) {
    h = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
    // Added before the softmax applies its scale, so the mask is scaled too: with hd = 64 a bias
    // of -8 acts as -1, while minus infinity still shuts a key out.
    if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
    scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    // ggml_mul_mat sums over the first dimension of both operands, so the values need T_k in front
    // to match the scores.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, hd, H, B]
    h = ggml_mul_mat(ctx, vt, scores);                                   // [hd, T_q, H, B]
    h = ggml_cont(ctx, ggml_permute(ctx, h, 0, 2, 1, 3));                // [hd, H, T_q, B]
  }
  // Length and batch come from the query, so keys of another length do not change the result's
  // shape. Heads must sit next to hd in memory here, which the permute above restores.
  return ggml_reshape_3d(ctx, h, hd * heads, t, batch);
}

void set_sequential_positions(ggml_tensor* positions) {
  std::vector<int32_t> values(static_cast<size_t>(positions->ne[0]));
  std::iota(values.begin(), values.end(), 0);
  ggml_backend_tensor_set(positions, values.data(), 0, values.size() * sizeof(int32_t));
}

}  // namespace transcribe
