// Front-ends on 30 s of audio, one conformer layer and one causal-LM decode step at
// realistic widths, on the CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "speech/core/causal_lm.h"
#include "speech/core/conformer.h"
#include "speech/core/fbank_frontend.h"
#include "speech/core/mel_frontend.h"

namespace transcribe {
namespace {

// Passed to the mel front-end, the conformer layer and the decode step, so their figures share one
// thread count; the fbank call takes none.
constexpr int kThreads = 4;

// 480,000 samples at 16 kHz: a sine of 0.05 radians a sample, about 127 Hz, with a little noise
// over it. The fixed seed gives each run the same input, so that timings can be compared.
std::vector<float> audio_30s() {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(30 * 16000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + noise(rng);
  return x;
}

// Argument 0 measures the configuration's defaults, argument 1 the settings below.
void BM_LogMel30s(benchmark::State& state) {
  MelFrontendConfig c;
  if (state.range(0) == 1) {  // the whisper convention: n_fft 400 (direct transform), log10
    c.n_fft = 400;
    c.num_mels = 80;
    c.pre_emphasis = 0.0f;
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
  }
  // Built outside the timed loop, so its one-time setup isn't counted; the output vector is reused
  // between iterations for the same reason.
  MelFrontend fe(c);
  const auto x = audio_30s();
  std::vector<float> out;
  int bands = 0, frames = 0;
  for (auto _ : state) {
    fe.compute(x.data(), x.size(), out, bands, frames, kThreads);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LogMel30s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Fbank30s(benchmark::State& state) {
  FbankFrontendConfig c;  // 80 mels, 400/160, LFR 7/6, 560 wide
  FbankFrontend fe(c);
  const auto x = audio_30s();
  std::vector<float> out;
  for (auto _ : state) {
    // Handing the result to DoNotOptimize keeps the compiler from dropping the call as unused.
    benchmark::DoNotOptimize(fbank_frontend_compute(fe, x.data(), x.size(), out));
  }
}
BENCHMARK(BM_Fbank30s)->Unit(benchmark::kMillisecond);

// Random F32 tensors in one allocating context.
class RandomContext {
 public:
  explicit RandomContext(size_t mem) {
    // The last field, no_alloc, is false, so tensor data comes out of this same pool and tensor()
    // can write through t->data at once.
    ggml_init_params params{mem, nullptr, false};
    ctx = ggml_init(params);
  }
  ~RandomContext() { ggml_free(ctx); }
  // Dimensions go in ggml's order, with the contiguous one first. Values are uniform between
  // -scale and scale.
  ggml_tensor* tensor(std::vector<int64_t> ne, float scale = 0.05f) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    std::uniform_real_distribution<float> u(-scale, scale);
    float* d = static_cast<float*>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) d[i] = u(rng);
    return t;
  }
  ggml_context* ctx = nullptr;
  std::mt19937 rng{2};
};

// One FastConformer layer, d_model 512, 8 heads, 375 frames (30 s after 8x subsampling).
void BM_ConformerLayer(benchmark::State& state) {
  // 30 s at 100 frames a second is 3000 frames, and 3000 / 8 = 375. Width c must divide evenly by
  // the h heads, here 512 / 8 = 64 each.
  const int c = 512, h = 8, ff = 2048, k = 9, t = 375;
  RandomContext r(512u << 20);
  ConformerLayerWeights w;
  w.ff1_norm_w = r.tensor({c}, 1.0f);
  w.ff1_w1 = r.tensor({c, ff});
  w.ff1_w2 = r.tensor({ff, c});
  w.att_norm_w = r.tensor({c}, 1.0f);
  w.q_w = r.tensor({c, c});
  w.k_w = r.tensor({c, c});
  w.v_w = r.tensor({c, c});
  w.out_w = r.tensor({c, c});
  w.pos_w = r.tensor({c, c});
  w.pos_bias_u = r.tensor({c / h, h});
  w.pos_bias_v = r.tensor({c / h, h});
  w.conv_norm_w = r.tensor({c}, 1.0f);
  // Twice the width, because the gated linear unit after it halves the channels again; pw2_w
  // therefore takes c.
  w.pw1_w = r.tensor({c, 2 * c});
  w.dw_w = r.tensor({k, c});
  w.pw2_w = r.tensor({c, c});
  w.bn_scale = r.tensor({c}, 1.0f);
  w.bn_shift = r.tensor({c});
  w.ff2_norm_w = r.tensor({c}, 1.0f);
  w.ff2_w1 = r.tensor({c, ff});
  w.ff2_w2 = r.tensor({ff, c});
  w.final_norm_w = r.tensor({c}, 1.0f);
  ggml_tensor* x = r.tensor({c, t, 1}, 1.0f);
  // Relative positions run from -374 to 374 for 375 frames, which makes 749 rows.
  ggml_tensor* pos = r.tensor({c, 2 * t - 1}, 1.0f);
  ConformerConfig cfg;
  cfg.d_model = c;
  cfg.n_heads = h;
  cfg.conv_kernel = k;
  // The argument switches between the two attention paths, 1 being flash attention.
  cfg.use_flash = state.range(0) == 1;
  // The graph is built once, before the loop, so only its computation is timed.
  ggml_tensor* out = conformer_block(r.ctx, x, pos, w, cfg, nullptr);
  ggml_cgraph* graph = ggml_new_graph_custom(r.ctx, 4096, false);
  ggml_build_forward_expand(graph, out);
  for (auto _ : state) ggml_graph_compute_with_ctx(r.ctx, graph, kThreads);
}
BENCHMARK(BM_ConformerLayer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Random F32 weights in a backend buffer (as a family's weights are).
class BackendWeights {
 public:
  explicit BackendWeights(ggml_backend_t backend) : backend_(backend) {
    // With no_alloc true the context holds only tensor descriptions, at most 256 of them. The
    // decode step asks for 10 per layer, 40 in all.
    ggml_init_params params{ggml_tensor_overhead() * 256, nullptr, true};
    ctx_ = ggml_init(params);
  }
  ~BackendWeights() {
    ggml_backend_buffer_free(buffer_);
    ggml_free(ctx_);
  }
  ggml_tensor* tensor(std::vector<int64_t> ne, float scale = 0.05f) {
    ggml_tensor* t = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    // There is no memory to fill yet, so the scale is kept until upload().
    scales_.emplace_back(t, scale);
    return t;
  }
  // Call once, after the last tensor(): one buffer is allocated for the tensors the context holds
  // at that moment, and their data can't be set before it.
  void upload() {
    buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    for (auto [t, scale] : scales_) {
      std::uniform_real_distribution<float> u(-scale, scale);
      std::vector<float> host(ggml_nelements(t));
      for (float& v : host) v = u(rng_);
      // Values are made in host memory and copied through the backend, which doesn't assume that
      // the tensor's memory can be written directly.
      ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
    }
  }

 private:
  ggml_backend_t backend_;
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  std::vector<std::pair<ggml_tensor*, float>> scales_;
  std::mt19937 rng_{3};
};

// One decode step of a 28-layer-class decoder block stack reduced to 4 layers: n_embd 1024,
// 16 query heads over 8 key/value heads of 128, feed-forward 3072, 512 cached positions.
void BM_CausalLmDecodeStep(benchmark::State& state) {
  // The heads are wider in total than the embedding: 16 * 128 = 2048 for queries, 8 * 128 = 1024
  // for keys and values. n_past must stay below n_ctx, since it is also the row used for the new
  // token.
  const int n_embd = 1024, nh = 16, nkv = 8, hd = 128, n_ff = 3072, layers = 4, n_ctx = 1024, n_past = 512;
  ggml_backend_t backend = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(backend, kThreads);
  BackendWeights r(backend);
  std::vector<causal_lm::BlockWeights> w(layers);
  for (auto& l : w) {
    l.attn_norm = r.tensor({n_embd}, 1.0f);
    l.ffn_norm = r.tensor({n_embd}, 1.0f);
    l.wq = r.tensor({n_embd, nh * hd});
    l.wk = r.tensor({n_embd, nkv * hd});
    l.wv = r.tensor({n_embd, nkv * hd});
    l.wo = r.tensor({nh * hd, n_embd});
    l.q_norm = r.tensor({hd}, 1.0f);
    l.k_norm = r.tensor({hd}, 1.0f);
    // Gate and up projections share one matrix of 2 * 3072 = 6144 outputs; ffn_down takes 3072,
    // the width left once the halves are combined.
    l.ffn_gate_up = r.tensor({n_embd, 2 * n_ff});
    l.ffn_down = r.tensor({n_ff, n_embd});
  }
  r.upload();
  causal_lm::BlockHparams hp;
  hp.n_head = nh;
  hp.n_head_kv = nkv;
  hp.head_dim = hd;
  hp.rope_theta = 1e6f;
  causal_lm::KvCache kv;
  causal_lm::kv_init(kv, backend, n_ctx, nkv, hd, layers, 1);
  ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 4096, false, true);
  // Only descriptions and the graph itself live here; the scheduler supplies the tensor data.
  ggml_init_params params{ggml_tensor_overhead() * 4096 + ggml_graph_overhead(), nullptr, true};
  ggml_context* gctx = ggml_init(params);
  ggml_cgraph* graph = ggml_new_graph(gctx);
  ggml_tensor* x = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, n_embd, 1);
  ggml_tensor* mask = ggml_new_tensor_2d(gctx, GGML_TYPE_F16, n_ctx, 1);
  ggml_tensor* positions = ggml_new_tensor_1d(gctx, GGML_TYPE_I32, 1);
  ggml_tensor* rows = ggml_new_tensor_1d(gctx, GGML_TYPE_I64, 1);
  // Marking them as inputs makes the allocator give them separate places at the start of the
  // graph.
  for (ggml_tensor* in : {x, mask, positions, rows}) ggml_set_input(in);
  ggml_tensor* cur = x;
  for (int l = 0; l < layers; ++l) {
    cur = causal_lm::block_step(gctx, graph, cur, w[l], hp, kv, l, n_ctx, mask, positions, rows, true);
  }
  // The graph ends at the last block's output, so no final norm or vocabulary projection is in the
  // figure.
  ggml_build_forward_expand(graph, cur);
  // The inputs have no memory until this allocation, so it must come before the first
  // ggml_backend_tensor_set on them.
  ggml_backend_sched_alloc_graph(sched, graph);
  std::vector<float> xv(n_embd, 0.1f);
  std::vector<ggml_fp16_t> mv(n_ctx);
  causal_lm::prefill_mask(mv.data(), n_ctx, 1, n_past);
  // Positions count from zero, so after 512 cached ones (0 to 511) the new token is number 512.
  // Position and row stay the same in each iteration: the step is repeated rather than moved along
  // the cache, which keeps the iterations comparable.
  const int32_t p = n_past;
  const int64_t row = n_past;
  for (auto _ : state) {
    // The allocator may reuse input memory for later nodes, so inputs are set every step.
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    ggml_backend_tensor_set(mask, mv.data(), 0, mv.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(positions, &p, 0, sizeof p);
    ggml_backend_tensor_set(rows, &row, 0, sizeof row);
    ggml_backend_sched_graph_compute(sched, graph);
  }
  ggml_free(gctx);
  ggml_backend_sched_free(sched);
  causal_lm::kv_free(kv);
  ggml_backend_free(backend);
}
BENCHMARK(BM_CausalLmDecodeStep)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace transcribe

// Expands to main(), so it has to stand outside the namespaces.
BENCHMARK_MAIN();
