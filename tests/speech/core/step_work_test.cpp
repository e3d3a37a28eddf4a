#include "speech/core/step_work.h"

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/core/compute_threads.h"

namespace transcribe {
namespace {

// A step's size is its nodes and the weights its products stream: a product whose matrix is a
// leaf (a weight) counts its bytes, a product reading a view of a cache does not.
TEST(StepWorkTest, NodesAndTheWeightsTheProductsRead) {
  ggml_init_params params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  ggml_tensor* weight = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 32);  // 4 KiB
  ggml_tensor* cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 100);
  ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
  ggml_tensor* h = ggml_mul_mat(ctx, weight, x);  // [32]
  ggml_tensor* keys = ggml_view_2d(ctx, cache, 32, 10, cache->nb[1], 0);
  ggml_tensor* scores = ggml_soft_max(ctx, ggml_mul_mat(ctx, keys, h));
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, scores);
  const StepWork work = step_work(graph);
  EXPECT_EQ(work.nodes, ggml_graph_n_nodes(graph));
  EXPECT_GE(work.nodes, 3);
  EXPECT_DOUBLE_EQ(work.weight_bytes, 64.0 * 32.0 * 2.0);
  EXPECT_EQ(step_work(nullptr).nodes, 0);
  ggml_free(ctx);
}

}  // namespace
}  // namespace transcribe
