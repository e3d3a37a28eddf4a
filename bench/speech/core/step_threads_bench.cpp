// How fast one decoder step computes at each thread count, by its width: a graph shaped like
// a one-token step of an encoder-decoder family (per layer: self and cross projections with
// their biases, a stand-in for the attention's cheap nodes, the feed-forward of four widths,
// three norms; then the output head), with random weights in Q8_0 or F16, on a CPU backend
// at 1, 2, 3, 4, 6 and 8 threads. For each width it prints the per-step time at each count,
// the fastest count, and the count the library's automatic rule chooses for that graph
// (step_threads over the graph's step_work, at most the cores idle then), with its time
// against the fastest.
//
//   step_threads_bench [q8_0|f16] [layers] [vocabulary] [steps]
//
// The wait between graph steps is the program's, chosen as it starts as for every program
// linking the speech library; set GOMP_SPINCOUNT / OMP_WAIT_POLICY to pick one. Prints the
// 1-minute load average and the runnable tasks at the start and the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/compute_threads.h"
#include "speech/core/step_work.h"

namespace {

constexpr int kCounts[] = {1, 2, 3, 4, 6, 8};

struct Weights {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor*> matrices;
  std::vector<ggml_tensor*> vectors;
};

ggml_tensor* matrix(Weights& w, ggml_type type, int64_t in, int64_t out) {
  ggml_tensor* t = ggml_new_tensor_2d(w.ctx, type, in, out);
  w.matrices.push_back(t);
  return t;
}

ggml_tensor* vec(Weights& w, int64_t n) {
  ggml_tensor* t = ggml_new_tensor_1d(w.ctx, GGML_TYPE_F32, n);
  w.vectors.push_back(t);
  return t;
}

void fill(Weights& w, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 0.02f);
  for (ggml_tensor* t : w.matrices) {
    const int64_t in = t->ne[0], out = t->ne[1];
    std::vector<float> values(static_cast<size_t>(in * out));
    for (float& v : values) v = normal(rng);
    std::vector<uint8_t> bytes(ggml_nbytes(t));
    ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, out, in, nullptr);
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
  }
  for (ggml_tensor* t : w.vectors) {
    std::vector<float> values(static_cast<size_t>(t->ne[0]));
    for (float& v : values) v = 1.0f + normal(rng);
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
  }
}

ggml_tensor* linear(ggml_context* ctx, Weights& w, ggml_type type, ggml_tensor* x, int64_t out) {
  return ggml_add(ctx, ggml_mul_mat(ctx, matrix(w, type, x->ne[0], out), x), vec(w, out));
}

ggml_tensor* norm(ggml_context* ctx, Weights& w, ggml_tensor* x) {
  const int64_t d = x->ne[0];
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), vec(w, d)), vec(w, d));
}

// The attention's cheap nodes of one token: a few elementwise passes over the width.
ggml_tensor* attention_stand_in(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
  ggml_tensor* a = ggml_add(ctx, q, k);
  a = ggml_mul(ctx, a, v);
  a = ggml_scale(ctx, a, 0.125f);
  return ggml_add(ctx, a, v);
}

struct StepShape {
  int64_t d = 512;
  int layers = 4;
  int64_t vocab = 16384;
  ggml_type type = GGML_TYPE_Q8_0;
};

struct Step {
  ggml_context* graph_ctx = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* x = nullptr;
  ggml_gallocr_t alloc = nullptr;
  Weights weights;
};

bool build(Step& s, const StepShape& shape, ggml_backend_t backend, std::mt19937& rng) {
  const size_t tensors = static_cast<size_t>(shape.layers) * 40 + 16;
  ggml_init_params wp{tensors * ggml_tensor_overhead(), nullptr, true};
  s.weights.ctx = ggml_init(wp);
  ggml_init_params gp{tensors * 4 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8192, false), nullptr,
                      true};
  s.graph_ctx = ggml_init(gp);
  if (s.weights.ctx == nullptr || s.graph_ctx == nullptr) return false;
  ggml_context* ctx = s.graph_ctx;
  const int64_t d = shape.d;
  s.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, 1);
  ggml_set_input(s.x);
  ggml_tensor* x = s.x;
  for (int l = 0; l < shape.layers; ++l) {
    ggml_tensor* h = norm(ctx, s.weights, x);
    ggml_tensor* a = attention_stand_in(ctx, linear(ctx, s.weights, shape.type, h, d),
                                        linear(ctx, s.weights, shape.type, h, d),
                                        linear(ctx, s.weights, shape.type, h, d));
    x = ggml_add(ctx, x, linear(ctx, s.weights, shape.type, a, d));
    h = norm(ctx, s.weights, x);
    a = ggml_scale(ctx, linear(ctx, s.weights, shape.type, h, d), 0.5f);
    x = ggml_add(ctx, x, linear(ctx, s.weights, shape.type, a, d));
    h = norm(ctx, s.weights, x);
    h = ggml_relu(ctx, linear(ctx, s.weights, shape.type, h, 4 * d));
    x = ggml_add(ctx, x, linear(ctx, s.weights, shape.type, h, d));
  }
  ggml_tensor* logits =
      ggml_mul_mat(ctx, matrix(s.weights, shape.type, d, shape.vocab), norm(ctx, s.weights, x));
  ggml_tensor* best = ggml_argmax(ctx, logits);
  ggml_set_output(best);
  s.graph = ggml_new_graph_custom(ctx, 8192, false);
  ggml_build_forward_expand(s.graph, best);
  s.weights.buffer = ggml_backend_alloc_ctx_tensors(s.weights.ctx, backend);
  if (s.weights.buffer == nullptr) return false;
  fill(s.weights, rng);
  s.alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
  return s.alloc != nullptr && ggml_gallocr_alloc_graph(s.alloc, s.graph);
}

void release(Step& s) {
  if (s.alloc != nullptr) ggml_gallocr_free(s.alloc);
  if (s.weights.buffer != nullptr) ggml_backend_buffer_free(s.weights.buffer);
  if (s.weights.ctx != nullptr) ggml_free(s.weights.ctx);
  if (s.graph_ctx != nullptr) ggml_free(s.graph_ctx);
}

// The median per-step time of `steps` steps after a few unmeasured ones, in ms.
double step_ms(Step& s, ggml_backend_t backend, int threads, int steps) {
  ggml_backend_cpu_set_n_threads(backend, threads);
  std::vector<float> x(static_cast<size_t>(s.x->ne[0]), 0.01f);
  std::vector<double> times;
  for (int i = 0; i < steps + 5; ++i) {
    x[static_cast<size_t>(i) % x.size()] += 0.001f;
    ggml_backend_tensor_set(s.x, x.data(), 0, x.size() * sizeof(float));
    const auto start = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(backend, s.graph);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i >= 5) times.push_back(ms);
  }
  std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

std::string load_now() {
  char text[128] = {};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n > 0 ? n - 1 : 0] = '\0';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  StepShape base;
  base.type = argc > 1 && std::string(argv[1]) == "f16" ? GGML_TYPE_F16 : GGML_TYPE_Q8_0;
  if (argc > 2) base.layers = std::max(1, std::atoi(argv[2]));
  if (argc > 3) base.vocab = std::max(16, std::atoi(argv[3]));
  const int steps = argc > 4 ? std::max(5, std::atoi(argv[4])) : 60;
  const bool sleeping = transcribe::compute_threads_sleep();
  std::printf("load at start: %s; threads %s between steps; %s, %d layers, %lld tokens\n", load_now().c_str(),
              sleeping ? "sleep" : "spin briefly", ggml_type_name(base.type), base.layers,
              static_cast<long long>(base.vocab));
  std::printf("%6s %6s %9s", "width", "nodes", "KiB/node");
  for (int t : kCounts) std::printf("   t=%d ms", t);
  std::printf("  fastest  chosen  chosen/fastest\n");
  ggml_backend_t backend = ggml_backend_cpu_init();
  std::mt19937 rng(7);
  for (int64_t d : {32, 64, 128, 256, 384, 512, 640, 768, 1024, 1536, 2048}) {
    StepShape shape = base;
    shape.d = d;
    Step s;
    if (!build(s, shape, backend, rng)) {
      std::fprintf(stderr, "step_threads_bench: cannot build width %lld\n", static_cast<long long>(d));
      release(s);
      return 1;
    }
    const transcribe::StepWork work = transcribe::step_work(s.graph);
    std::vector<double> ms;
    for (int t : kCounts) ms.push_back(step_ms(s, backend, t, steps));
    const size_t fastest = static_cast<size_t>(std::min_element(ms.begin(), ms.end()) - ms.begin());
    // As an automatic run chooses: at most the cores idle now.
    const int idle = transcribe::automatic_threads(transcribe::read_core_use(), transcribe::GraphSize::window,
                                                   sleeping, 8);
    const int chosen = transcribe::step_threads(work, sleeping, idle);
    double chosen_ms = step_ms(s, backend, chosen, steps);
    std::printf("%6lld %6d %9.1f", static_cast<long long>(d), work.nodes,
                work.weight_bytes / 1024.0 / std::max(1, work.nodes));
    for (double v : ms) std::printf(" %8.3f", v);
    std::printf("  %7d  %6d  %14.2f\n", kCounts[fastest], chosen, chosen_ms / ms[fastest]);
    std::fflush(stdout);
    release(s);
  }
  ggml_backend_free(backend);
  std::printf("load at end: %s\n", load_now().c_str());
  return 0;
}
