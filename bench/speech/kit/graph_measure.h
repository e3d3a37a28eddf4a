#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ggml.h"

namespace speech_bench {

// FLOPs of the matrix products and attention of a graph: 2 per multiply-add. A null graph
// counts nothing.
double graph_flops(const ggml_cgraph* graph);

// FLOPs of the graph `build` makes in a scratch context of `bytes` of metadata.
double built_graph_flops(size_t bytes, const std::function<ggml_cgraph*(ggml_context*)>& build);

// ggml's own matrix product on this machine in GFLOP/s: a [K, M] weight of `type` times N F32
// columns, the best of five runs after a warm-up. Benchmarks pick the shape of their model's
// largest products, so the ratio of the two says how close the model comes to the peak.
double matmul_peak_gflops(ggml_type type, int threads, int64_t K, int64_t M, int64_t N);

}  // namespace speech_bench
