// The floor of the whisper figures: one ggml graph holding only the matrix products and the
// attention that one decoded token (or one 30 s encoder window) needs, for the tiny and base
// shapes, on a CPU backend at 1, 2, 4 and 8 threads. No norms, biases, activations or cache
// writes. The products take the models' F16 weights (their inputs converted to F16, as ggml
// does); the step's query, key and value projections are one product of the three weights side
// by side (one node: the fewest barriers), the encoder's three products over the window's 1500
// columns (as fast as one). Keys and values lie head by head, the layout the fused attention
// reads fastest: the decoder's cache in F16, the encoder's in F32 (the encoder keeps its keys and
// values in F32; in F16 it would round each), so the encoder graph copies its projected keys and
// values into that layout. The attention's queries, keys and values are fixed tensors spread as
// the bench model's projections of a normed input are (standard deviation 0.3 sqrt(d / 3), from
// its uniform weights in [-0.3, 0.3)): the attention's time follows how peaked its scores are
// (most exponentials far below the largest leave ggml's fast path), and on the small values of
// the products' chain it took a fifth less time than on the model's. The compute threads treat
// subnormal floats as zero while a graph computes, as the real graphs have them do.
// The real figures of whisper_bench are judged against these.
//
// Reported: decode_ms_per_token (the step graph: every layer's self projections, attention
// over `kSelfRows` cached positions, cross attention over the 1500 encoder positions, the
// feed-forward products, and the 51865-row output head for the one position) and
// encoder_s_per_window (both convolutions as products, then every layer's projections,
// attention over 1500 positions and feed-forward), with the 1-minute load average and the
// count of runnable tasks at the start.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <xmmintrin.h>

#include <benchmark/benchmark.h>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

constexpr int64_t kVocab = 51865;
constexpr int64_t kEncoderRows = 1500;
constexpr int64_t kMelFrames = 3000;
constexpr int64_t kMels = 80;
constexpr int64_t kSelfRows = 64;  // a position in the middle of a typical window's tokens

struct Shape {
  int64_t d;
  int64_t heads;
  int64_t layers;
};

Shape shape_of(int64_t index) {
  return index == 0 ? Shape{384, 6, 4} : Shape{512, 8, 6};
}

double load_average() {
  double loads[3] = {0.0, 0.0, 0.0};
  return getloadavg(loads, 3) >= 1 ? loads[0] : -1.0;
}

// Runnable tasks now (the fourth field of /proc/loadavg is "running/total").
double runnable_tasks() {
  int running = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    double a = 0, b = 0, c = 0;
    int total = 0;
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) != 5) running = -1;
    std::fclose(f);
  }
  return running;
}

// Each compute thread's floating-point mode before a graph, restored at its end.
thread_local unsigned int mode_before_graph = 0;

void subnormals_as_zero(ggml_tensor*, const ggml_tensor*, int, int, void*) {
  mode_before_graph = _mm_getcsr();
  _mm_setcsr(mode_before_graph | 0x8040);  // flush to zero, denormals are zero
}

void subnormals_as_before(ggml_tensor*, const ggml_tensor*, int, int, void*) {
  _mm_setcsr(mode_before_graph);
}

// A graph context (descriptors only), its tensors' backend buffer, and the CPU backend.
class FloorGraph {
 public:
  explicit FloorGraph(int threads) {
    ggml_init_params params{ggml_tensor_overhead() * 2048 + ggml_graph_overhead_custom(4096, false), nullptr,
                            true};
    ctx_ = ggml_init(params);
    backend_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend_, threads);
    graph_ = ggml_new_graph_custom(ctx_, 4096, false);
    also(ggml_map_custom1_inplace(ctx_, fixed(GGML_TYPE_F32, 1, 1), subnormals_as_zero, GGML_N_TASKS_MAX,
                                  nullptr));
  }
  ~FloorGraph() {
    if (allocr_) ggml_gallocr_free(allocr_);
    if (weights_) ggml_backend_buffer_free(weights_);
    ggml_backend_free(backend_);
    ggml_free(ctx_);
  }
  FloorGraph(const FloorGraph&) = delete;
  FloorGraph& operator=(const FloorGraph&) = delete;

  // A tensor whose values are set once before the runs (weights, caches, inputs): small values
  // in [-0.05, 0.05), or normal ones of standard deviation `spread` when that is above 0.
  ggml_tensor* fixed(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2 = 1, float spread = 0.0f) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx_, type, ne0, ne1, ne2);
    fixed_.push_back({t, spread});
    return t;
  }
  ggml_context* ctx() const { return ctx_; }
  // A result no later node reads, computed in the graph all the same.
  void also(ggml_tensor* t) { ggml_build_forward_expand(graph_, t); }

  // Allocates the fixed tensors, fills them with small random values and plans the graph.
  bool finish(ggml_tensor* out) {
    ggml_build_forward_expand(graph_, out);
    also(ggml_map_custom1_inplace(ctx_, out, subnormals_as_before, GGML_N_TASKS_MAX, nullptr));
    weights_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    if (weights_ == nullptr) return false;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    for (const auto& [t, spread] : fixed_) {
      std::vector<float> values(static_cast<size_t>(ggml_nelements(t)));
      std::normal_distribution<float> normal(0.0f, spread > 0.0f ? spread : 1.0f);
      for (float& v : values) v = spread > 0.0f ? normal(rng) : u(rng);
      if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(values.size());
        ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
        ggml_backend_tensor_set(t, half.data(), 0, ggml_nbytes(t));
      } else {
        ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
      }
    }
    allocr_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
    return ggml_gallocr_alloc_graph(allocr_, graph_);
  }

  bool compute() { return ggml_backend_graph_compute(backend_, graph_) == GGML_STATUS_SUCCESS; }

 private:
  ggml_context* ctx_ = nullptr;
  ggml_backend_t backend_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  ggml_backend_buffer_t weights_ = nullptr;
  ggml_gallocr_t allocr_ = nullptr;
  std::vector<std::pair<ggml_tensor*, float>> fixed_;
};

// Attention of queries [d, n] over keys and values [hd, rows, H] (F16), back to [d, n].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, const Shape& s) {
  const int64_t hd = s.d / s.heads;
  const int64_t n = q->ne[1];
  ggml_tensor* qh = ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, s.heads, n), 0, 2, 1, 3);
  ggml_tensor* out =
      ggml_flash_attn_ext(ctx, qh, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), 0.0f, 0.0f);
  ggml_prec_set_acc(out, GGML_PREC_F32);
  return ggml_reshape_2d(ctx, out, s.d, n);
}

ggml_tensor* product(FloorGraph& g, ggml_tensor* x, int64_t out_rows) {
  return ggml_mul_mat(g.ctx(), g.fixed(GGML_TYPE_F16, x->ne[0], out_rows), x);
}

// The spread of the bench model's query, key and value projections of a normed input.
float projection_spread(const Shape& s) {
  return 0.3f * std::sqrt(static_cast<float>(s.d) / 3.0f);
}

// Fixed attention inputs of that spread: queries [d, n], keys or values [hd, rows, H].
ggml_tensor* spread_queries(FloorGraph& g, const Shape& s, int64_t n) {
  return g.fixed(GGML_TYPE_F32, s.d, n, 1, projection_spread(s));
}
ggml_tensor* spread_rows(FloorGraph& g, const Shape& s, ggml_type type, int64_t rows) {
  return g.fixed(type, s.d / s.heads, rows, s.heads, projection_spread(s));
}

// One token through every decoder layer and the output head.
ggml_tensor* decode_token(FloorGraph& g, const Shape& s) {
  ggml_context* ctx = g.ctx();
  ggml_tensor* x = g.fixed(GGML_TYPE_F32, s.d, 1);
  for (int64_t l = 0; l < s.layers; ++l) {
    g.also(product(g, x, 3 * s.d));  // the query, and the step's own key and value rows
    ggml_tensor* a = attention(ctx, spread_queries(g, s, 1), spread_rows(g, s, GGML_TYPE_F16, kSelfRows),
                               spread_rows(g, s, GGML_TYPE_F16, kSelfRows), s);
    x = product(g, a, s.d);
    g.also(product(g, x, s.d));  // the cross attention's query
    a = attention(ctx, spread_queries(g, s, 1), spread_rows(g, s, GGML_TYPE_F16, kEncoderRows),
                  spread_rows(g, s, GGML_TYPE_F16, kEncoderRows), s);
    x = product(g, a, s.d);
    x = product(g, product(g, x, 4 * s.d), s.d);
  }
  return product(g, x, kVocab);
}

// One 30 s window: both convolutions as their products, then every encoder layer.
ggml_tensor* encode_window(FloorGraph& g, const Shape& s) {
  ggml_context* ctx = g.ctx();
  const int64_t hd = s.d / s.heads;
  g.also(product(g, g.fixed(GGML_TYPE_F32, 3 * kMels, kMelFrames), s.d));  // kernel 3 over the mel bands
  ggml_tensor* x = product(g, g.fixed(GGML_TYPE_F32, 3 * s.d, kEncoderRows), s.d);  // kernel 3, stride 2
  for (int64_t l = 0; l < s.layers; ++l) {
    g.also(product(g, x, s.d));       // the queries
    for (int kv = 0; kv < 2; ++kv) {  // the keys and values, laid out head by head
      ggml_tensor* p = product(g, x, s.d);
      g.also(
          ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, hd, s.heads, kEncoderRows), 0, 2, 1, 3)));
    }
    ggml_tensor* a =
        attention(ctx, spread_queries(g, s, kEncoderRows), spread_rows(g, s, GGML_TYPE_F32, kEncoderRows),
                  spread_rows(g, s, GGML_TYPE_F32, kEncoderRows), s);
    x = product(g, a, s.d);
    x = product(g, product(g, x, 4 * s.d), s.d);
  }
  return x;
}

void run_floor(benchmark::State& state, bool decode) {
  const Shape s = shape_of(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const double running = runnable_tasks();
  FloorGraph g(threads);
  ggml_tensor* out = decode ? decode_token(g, s) : encode_window(g, s);
  if (!g.finish(out) || !g.compute()) {  // the first compute warms the caches and the threads
    state.SkipWithError("floor graph failed");
    return;
  }
  double total = 0.0;
  int64_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!g.compute()) {
      state.SkipWithError("floor graph failed");
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    ++runs;
  }
  const double mean = runs > 0 ? total / static_cast<double>(runs) : 0.0;
  if (decode) {
    state.counters["decode_ms_per_token"] = mean * 1000.0;
  } else {
    state.counters["encoder_s_per_window"] = mean;
  }
  state.counters["threads"] = threads;
  state.counters["running_at_start"] = running;
  state.counters["load_1min"] = load_average();
}

void BM_WhisperFloorDecode(benchmark::State& state) {
  run_floor(state, true);
}
void BM_WhisperFloorEncoder(benchmark::State& state) {
  run_floor(state, false);
}

// Both floors over the same configurations: shape 0 tiny (4 + 4 layers, width 384, 6 heads)
// or 1 base (6 + 6, width 512, 8 heads), by thread count, timed by the run itself in ms.
void floor_configurations(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads"})
      ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
}

BENCHMARK(BM_WhisperFloorDecode)->Apply(floor_configurations)->Iterations(200);
BENCHMARK(BM_WhisperFloorEncoder)->Apply(floor_configurations)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
