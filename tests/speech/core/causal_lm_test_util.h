// A tiny decoder-only language model on the ggml CPU backend, with host copies of its
// weights for double-precision references.
#pragma once

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "speech/core/causal_lm.h"

namespace transcribe::testing_util {

// Sizes of the toy model. With the defaults the queries are 4 * 4 = 16 wide and the keys and
// values 2 * 4 = 8, so two query heads share each key/value head.
struct TinyLmDims {
  int n_embd = 16, n_head = 4, n_head_kv = 2, head_dim = 4, n_ff = 12, vocab = 20, n_layers = 2;
  bool qk_norm = true;
  float rope_theta = 10000.0f;
};

// Flat copies in ggml order, first dimension fastest. q_norm and k_norm stay empty when qk_norm is
// off, and gate_up holds 2 * n_ff rows of n_embd values.
struct HostLayer {
  std::vector<float> attn_norm, ffn_norm, wq, wk, wv, wo, q_norm, k_norm, gate_up, down;
};

class TinyLm {
 public:
  explicit TinyLm(TinyLmDims dims, unsigned seed = 99) : d(dims), rng_(seed) {
    backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 1);  // tiny graphs: thread start-up would dominate
    // The last argument is no_alloc: this context holds tensor headers only, and the data comes
    // from buffer_. Room for 256 headers covers 3 shared tensors and up to 10 per layer.
    ggml_init_params params{ggml_tensor_overhead() * 256, nullptr, true};
    wctx_ = ggml_init(params);
    embedding = make({d.n_embd, d.vocab}, host_embedding, 1.0f);
    out_norm = make({d.n_embd}, host_out_norm, 0.5f, 1.0f);
    head = make({d.n_embd, d.vocab}, host_head, 0.5f);
    const int q_width = d.n_head * d.head_dim, g = d.n_head_kv * d.head_dim;
    // Both vectors get their final size before the loop, because make() keeps pointers to the host
    // vectors until the upload below; growing host later would leave them dangling.
    layers.resize(d.n_layers);
    host.resize(d.n_layers);
    for (int l = 0; l < d.n_layers; ++l) {
      causal_lm::BlockWeights& w = layers[l];
      HostLayer& h = host[l];
      w.attn_norm = make({d.n_embd}, h.attn_norm, 0.5f, 1.0f);
      w.ffn_norm = make({d.n_embd}, h.ffn_norm, 0.5f, 1.0f);
      w.wq = make({d.n_embd, q_width}, h.wq, 0.5f);
      w.wk = make({d.n_embd, g}, h.wk, 0.5f);
      w.wv = make({d.n_embd, g}, h.wv, 0.5f);
      w.wo = make({q_width, d.n_embd}, h.wo, 0.5f);
      if (d.qk_norm) {
        w.q_norm = make({d.head_dim}, h.q_norm, 0.5f, 1.0f);
        w.k_norm = make({d.head_dim}, h.k_norm, 0.5f, 1.0f);
      }
      w.ffn_gate_up = make({d.n_embd, 2 * d.n_ff}, h.gate_up, 0.5f);
      w.ffn_down = make({d.n_ff, d.n_embd}, h.down, 0.5f);
    }
    // Tensors have no memory before this call, which is why their values wait in pending_ until
    // the next line.
    buffer_ = ggml_backend_alloc_ctx_tensors(wctx_, backend);
    for (auto& [t, v] : pending_) ggml_backend_tensor_set(t, v->data(), 0, v->size() * sizeof(float));
    pending_.clear();
    hp.n_head = d.n_head;
    hp.n_head_kv = d.n_head_kv;
    hp.head_dim = d.head_dim;
    hp.n_ctx_orig = 0;
    hp.norm_eps = 1e-6f;
    hp.rope_theta = d.rope_theta;
    // The graph size of 8192 matches the capacity SchedGraph gives its graphs.
    sched = ggml_backend_sched_new(&backend, nullptr, 1, 8192, false, true);
  }
  // The backend goes last, since the scheduler and the weight buffer were made from it.
  ~TinyLm() {
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(buffer_);
    ggml_free(wctx_);
    ggml_backend_free(backend);
  }
  TinyLm(const TinyLm&) = delete;
  TinyLm& operator=(const TinyLm&) = delete;

  TinyLmDims d;
  ggml_backend_t backend = nullptr;
  ggml_backend_sched_t sched = nullptr;
  causal_lm::BlockHparams hp;
  ggml_tensor* embedding = nullptr;
  ggml_tensor* out_norm = nullptr;
  ggml_tensor* head = nullptr;
  std::vector<causal_lm::BlockWeights> layers;
  std::vector<HostLayer> host;
  std::vector<float> host_embedding, host_out_norm, host_head;

 private:
  // Creates a tensor, draws its values around offset within scale, and queues them for upload.
  // Norm weights use offset 1 and scale 0.5, so they stay between 0.5 and 1.5. The draws share
  // rng_, so adding or reordering calls changes the weights that follow.
  ggml_tensor* make(std::vector<int64_t> ne, std::vector<float>& h, float scale, float offset = 0.0f) {
    ggml_tensor* t = ggml_new_tensor(wctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    std::uniform_real_distribution<float> u(-scale, scale);
    h.resize(n);
    for (float& v : h) v = offset + u(rng_);
    pending_.emplace_back(t, &h);
    return t;
  }
  ggml_context* wctx_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  std::mt19937 rng_;
  std::vector<std::pair<ggml_tensor*, std::vector<float>*>> pending_;
};

// One graph context for the scheduler: build, allocate, set inputs, compute.
class SchedGraph {
 public:
  explicit SchedGraph(ggml_backend_sched_t sched) : sched_(sched) {
    ggml_init_params params{ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false), nullptr,
                            true};
    ctx = ggml_init(params);
    graph = ggml_new_graph_custom(ctx, 8192, false);
  }
  // Frees the tensors and the graph but not the scheduler, which belongs to the caller.
  ~SchedGraph() { ggml_free(ctx); }
  SchedGraph(const SchedGraph&) = delete;
  SchedGraph& operator=(const SchedGraph&) = delete;

  // Must be called before allocate(); the tensor has no data to write until then.
  ggml_tensor* input(ggml_type type, std::vector<int64_t> ne) {
    ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    return t;
  }
  // Marking the output keeps its memory from being reused by later nodes. The reset drops the
  // scheduler's previous allocation, so graphs sharing one scheduler must be used one after the
  // other.
  void allocate(ggml_tensor* out) {
    ggml_set_output(out);
    ggml_build_forward_expand(graph, out);
    ggml_backend_sched_reset(sched_);
    ggml_backend_sched_alloc_graph(sched_, graph);
  }
  // T must have the tensor's element size, since the byte count comes from the vector.
  template <typename T>
  static void set(ggml_tensor* t, const std::vector<T>& v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
  }
  bool compute() { return ggml_backend_sched_graph_compute(sched_, graph) == GGML_STATUS_SUCCESS; }
  // Reads four bytes per element, so it is for F32 tensors only.
  static std::vector<float> read(ggml_tensor* t) {
    std::vector<float> v(ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
  }

  ggml_context* ctx = nullptr;
  ggml_cgraph* graph = nullptr;

 private:
  ggml_backend_sched_t sched_;
};

// One row of n_kv entries per token; the cast makes the product 64-bit.
inline std::vector<ggml_fp16_t> causal_mask_f16(int n_kv, int n_tokens, int n_past) {
  std::vector<ggml_fp16_t> m(static_cast<size_t>(n_kv) * n_tokens);
  causal_lm::prefill_mask(m.data(), n_kv, n_tokens, n_past);
  return m;
}

// Counts up from `from`: iota_i32(3, 5) gives 5, 6, 7.
inline std::vector<int32_t> iota_i32(int n, int from = 0) {
  std::vector<int32_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

inline std::vector<int64_t> iota_i64(int n, int from = 0) {
  std::vector<int64_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

}  // namespace transcribe::testing_util
