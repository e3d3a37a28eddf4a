// Proves the pinned ggml builds and computes on the CPU backend.
#include <gtest/gtest.h>

#include "ggml-cpu.h"
#include "ggml.h"

TEST(GgmlSmoke, MatrixProductOnCpu) {
  ggml_init_params params{16 * 1024 * 1024, nullptr, false};
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  // a: 2x3 (ne0 = 3 columns), b: 2x3; mul_mat gives a * b^T = 2x2.
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  const float av[] = {1, 2, 3, 4, 5, 6};
  const float bv[] = {1, 0, 1, 0, 1, 0};
  std::copy(std::begin(av), std::end(av), static_cast<float*>(a->data));
  std::copy(std::begin(bv), std::end(bv), static_cast<float*>(b->data));
  ggml_tensor* c = ggml_mul_mat(ctx, a, b);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, c);
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, 2), GGML_STATUS_SUCCESS);
  const float* out = static_cast<const float*>(c->data);
  EXPECT_FLOAT_EQ(out[0], 4.0f);   // row a0 . b0
  EXPECT_FLOAT_EQ(out[1], 10.0f);  // row a1 . b0
  EXPECT_FLOAT_EQ(out[2], 2.0f);   // row a0 . b1
  EXPECT_FLOAT_EQ(out[3], 5.0f);   // row a1 . b1
  ggml_free(ctx);
}
