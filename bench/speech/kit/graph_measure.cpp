/*
 * Counts the arithmetic in a ggml graph from its tensor shapes and measures how fast ggml
 * multiplies matrices on the CPU. Counting needs no tensor data, so a graph can be built in a
 * metadata-only context and dropped afterwards. Both sides count two FLOPs per multiply-add, which
 * makes a model's rate comparable with the measured peak.
 */
#include "bench/speech/kit/graph_measure.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace speech_bench {

double graph_flops(const ggml_cgraph* graph) {
  double flops = 0;
  if (graph == nullptr) return flops;
  auto* g = const_cast<ggml_cgraph*>(graph);  // ggml's graph accessors take no const
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
    const ggml_tensor* t = ggml_graph_node(g, i);
    if (t->op == GGML_OP_MUL_MAT) {
      // ne[0] of the first operand is the length of each dot product, and the result has one
      // element per dot product. Length 4 with a 3 x 2 result gives 2 * 4 * 6 = 48.
      flops += 2.0 * static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
    } else if (t->op == GGML_OP_FLASH_ATTN_EXT) {
      const ggml_tensor* q = t->src[0];
      const ggml_tensor* k = t->src[1];
      // Each query meets each key twice, once in the dot product for its score and once in the
      // weighted sum of the values, hence 4 rather than 2. The softmax is left out.
      flops += 4.0 * q->ne[0] * q->ne[1] * q->ne[2] * q->ne[3] * k->ne[1];
    }
  }
  return flops;
}

double built_graph_flops(size_t bytes, const std::function<ggml_cgraph*(ggml_context*)>& build) {
  // The final true is no_alloc: `bytes` has to hold tensor and graph records only, not their data.
  ggml_init_params params{bytes, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  // The graph lives in `ctx`, so it must be counted before the context is freed.
  const double flops = graph_flops(build(ctx));
  ggml_free(ctx);
  return flops;
}

double matmul_peak_gflops(ggml_type type, int threads, int64_t K, int64_t M, int64_t N) {
  ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, type, K, M);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
  ggml_tensor* c = ggml_mul_mat(ctx, a, b);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, c);
  ggml_backend_t backend = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(backend, threads);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  const std::vector<float> values = speech_test::seeded_floats(static_cast<size_t>(K) * M, 3);
  std::vector<unsigned char> packed(ggml_nbytes(a));
  // Converts M rows of K values; for a block-quantised type K must be a multiple of its block
  // size.
  ggml_quantize_chunk(type, values.data(), packed.data(), 0, M, K, nullptr);
  ggml_backend_tensor_set(a, packed.data(), 0, packed.size());
  const std::vector<float> columns = speech_test::seeded_floats(static_cast<size_t>(K) * N, 4);
  ggml_backend_tensor_set(b, columns.data(), 0, columns.size() * sizeof(float));
  ggml_backend_graph_compute(backend, graph);  // warm-up
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(backend, graph);
    // Other work on the machine can only lengthen a run, so the shortest time is closest to the
    // peak.
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(backend);
  ggml_free(ctx);
  // For K = M = 1000 and N = 500 this is 1e9 FLOPs; a best time of 0.01 s gives 100 GFLOP/s.
  return 2.0 * K * M * N / best / 1e9;
}

}  // namespace speech_bench
