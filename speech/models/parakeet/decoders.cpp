/*
 * Decodes encoder frames into token emissions, by greedy transducer search (TDT and RNN-T) or by
 * CTC. The transducer entry points check their arguments, build the step graphs for the call,
 * project the encoder output once and then run transducer_loop, which feeds predictor output and
 * one projected frame to the joint. The LSTM state exists as a committed and a candidate copy, and
 * the candidate takes over only when a token is emitted. Streaming carries the committed state and
 * the last token from chunk to chunk. Emissions are appended to the caller's vector, which is not
 * cleared.
 */
#include "speech/models/parakeet/decoders.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/model.h"
#include "speech/core/teardown.h"
#include "speech/models/parakeet/decoder_weights.h"

namespace transcribe::parakeet {
namespace {

// ggml's clock counts microseconds, so a difference of 2500 becomes 2.5.
double ms_since(int64_t start_us) {
  return static_cast<double>(ggml_time_us() - start_us) / 1000.0;
}

// A metadata context, its graph and the buffer the graph allocator placed it in.
// The allocator is declared after the context so that it is freed first.
struct GraphHolder {
  ggml_context_ptr ctx;
  ggml_gallocr_ptr alloc;
  ggml_cgraph* graph = nullptr;

  // Reserves headers for `n_tensors` tensors and one graph. With no_alloc set the context holds no
  // tensor data, and the count is an upper limit for what may be created in it.
  bool init(size_t n_tensors) {
    ggml_init_params params{ggml_tensor_overhead() * n_tensors + ggml_graph_overhead(), nullptr, true};
    ctx.reset(ggml_init(params));
    return ctx != nullptr;
  }
  // To be called once the operations leading to `out` exist. Inputs can be written only
  // afterwards, as they have no memory before. Weights that already have a buffer stay where they
  // are.
  bool allocate(ggml_backend_t backend, ggml_tensor* out) {
    graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, out);
    alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    return alloc != nullptr && ggml_gallocr_alloc_graph(alloc.get(), graph);
  }
};

// In place, over every entry: dumped joint outputs compare as log-probabilities across
// implementations, and a shift by one constant leaves every argmax and confidence as it was.
void log_softmax(std::vector<float>& values) {
  // Without entries there is no first value to start the maximum from.
  if (values.empty()) return;
  float m = values[0];
  for (const float v : values) m = std::max(m, v);
  double sum = 0.0;
  // Subtracting the maximum keeps the exponents at or below 0, so large scores cannot overflow.
  // For {0, 0} the sum is 2, the norm is log 2 = 0.693, and both entries become -0.693.
  for (const float v : values) sum += std::exp(static_cast<double>(v - m));
  const float norm = static_cast<float>(static_cast<double>(m) + std::log(sum));
  for (float& v : values) v -= norm;
}

void dump_vector(const char* name, const float* data, int64_t n, const char* stage) {
  const int64_t shape[1] = {n};
  dump_host_f32(name, data, n, shape, 1, stage);
}

// The input mark makes the allocator give these tensors addresses that do not overlap, so they can
// all be filled before the graph runs.
ggml_tensor* input(ggml_context* ctx, int64_t n) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
  ggml_set_input(t);
  return t;
}

// A view of one of the four gate blocks, without a copy. ggml takes the offset in bytes: with p =
// 640, block 2 starts at 2 * 640 * 4 = 5120.
ggml_tensor* slice(ggml_context* ctx, ggml_tensor* gates, int64_t p, int64_t index) {
  return ggml_view_1d(ctx, gates, p, static_cast<size_t>(index * p) * sizeof(float));
}

// The predictor and joint graphs of one decode call, on the session's CPU backend when
// given (its pool serves one computation at a time, and the session runs one) on the run's
// threads, else on a CPU backend of their own.
class StepGraphs {
 public:
  // A failure leaves ready_ false, which callers must test before any step. A decoder prepared for
  // CTC has neither ready flag and stops at the first test.
  StepGraphs(const ParakeetDecoder& dec, int n_threads, transcribe_session* session) : dec_(dec) {
    if (!dec.pred_ready || !dec.joint_ready || dec.pred_hidden < 1 || dec.n_layers < 1) return;
    window_threads_ = step_threads_ = resolve_n_threads(n_threads < 1 ? 8 : n_threads);
    if (session != nullptr && session->cpu.backend() != nullptr) {
      backend_ = session->cpu.backend();
      session_ = session;
      // The graphs are built before the thread counts are settled, because the step count is asked
      // for with the predictor graph as an argument.
      ready_ = build_predictor() && build_joint();
      window_threads_ = run_threads_for(*session, GraphSize::window, nullptr);
      // A predictor step is the larger of the two per-symbol graphs; the joint takes its count.
      if (ready_) step_threads_ = run_threads_for(*session, GraphSize::step, pred_.graph);
      return;
    }
    owned_backend_.reset(ggml_backend_cpu_init());
    backend_ = owned_backend_.get();
    if (backend_ == nullptr) return;
    ggml_threadpool_params tp = ggml_threadpool_params_default(window_threads_);
    tp.prio = GGML_SCHED_PRIO_NORMAL;
    tp.poll = 50;
    tp.strict_cpu = false;
    tp.paused = false;
    threadpool_.reset(ggml_threadpool_new(&tp));
    // Without a pool the CPU backend still computes, on threads it starts for each graph.
    if (threadpool_ != nullptr) ggml_backend_cpu_set_threadpool(backend_, threadpool_.get());
    ready_ = build_predictor() && build_joint();
  }
  ~StepGraphs() = default;
  StepGraphs(const StepGraphs&) = delete;
  StepGraphs& operator=(const StepGraphs&) = delete;

  bool ready() const { return ready_; }

  // T rows of J floats: the joint's encoder half, computed once per call.
  bool enc_proj(const float* enc, int T, int D, std::vector<float>& out) {
    // This graph depends on T, so it is built for the call and dropped at the end, unlike the two
    // step graphs.
    GraphHolder g;
    if (!g.init(8)) return false;
    ggml_tensor* in = ggml_new_tensor_2d(g.ctx.get(), GGML_TYPE_F32, D, T);
    ggml_set_input(in);
    // enc_w [D, J] times the frames [D, T] gives [J, T], which lies in memory as T rows of J
    // floats. The bias is broadcast over the rows.
    ggml_tensor* proj = ggml_add(g.ctx.get(), ggml_mul_mat(g.ctx.get(), dec_.enc_w, in), dec_.enc_b);
    ggml_set_output(proj);
    if (!g.allocate(backend_, proj)) return false;
    ggml_backend_tensor_set(in, enc, 0, ggml_nbytes(in));
    use_threads(window_threads_);
    if (ggml_backend_graph_compute(backend_, g.graph) != GGML_STATUS_SUCCESS) return false;
    out.resize(static_cast<size_t>(T) * dec_.joint_hidden);
    ggml_backend_tensor_get(proj, out.data(), 0, out.size() * sizeof(float));
    return true;
  }

  // Runs the LSTM from `committed` on the embedding of `token` (zeros below 0) into
  // `candidate`; the candidate's top-layer h, or null on failure.
  const float* predictor_step(int32_t token, const LstmState& committed, LstmState& candidate) {
    const size_t p = static_cast<size_t>(dec_.pred_hidden);
    // Decoding starts with token -1, so the first step of a fresh state sees a zero embedding.
    if (token >= 0 && token < dec_.pred_vocab) {
      ggml_backend_tensor_set(x_, dec_.embed.data() + static_cast<size_t>(token) * p, 0, p * sizeof(float));
    } else {
      zeros_.assign(p, 0.0f);
      ggml_backend_tensor_set(x_, zeros_.data(), 0, p * sizeof(float));
    }
    // The graph keeps no state between runs; what it starts from is decided by the loop, through
    // `committed`.
    for (int l = 0; l < dec_.n_layers; ++l) {
      ggml_backend_tensor_set(h_in_[l], committed.h[l].data(), 0, p * sizeof(float));
      ggml_backend_tensor_set(c_in_[l], committed.c[l].data(), 0, p * sizeof(float));
    }
    // The run's first predictor steps measure its step count; the joint takes the count of the last.
    if (session_ != nullptr) step_threads_ = run_threads_for(*session_, GraphSize::step, pred_.graph);
    use_threads(step_threads_);
    const int64_t start = ggml_time_us();
    if (ggml_backend_graph_compute(backend_, pred_.graph) != GGML_STATUS_SUCCESS) return nullptr;
    if (session_ != nullptr) step_computed(*session_, pred_.graph, ggml_time_us() - start);
    // The copies below write into existing storage, so the candidate needs its full shape first.
    resize_lstm_state(candidate, dec_.n_layers, dec_.pred_hidden);
    for (int l = 0; l < dec_.n_layers; ++l) {
      ggml_backend_tensor_get(h_out_[l], candidate.h[l].data(), 0, p * sizeof(float));
      ggml_backend_tensor_get(c_out_[l], candidate.c[l].data(), 0, p * sizeof(float));
    }
    // The pointer survives swap_lstm_state, which exchanges the buffers without moving them, but
    // not a later resize of the state that then holds it.
    return candidate.h.back().data();
  }

  bool joint_step(const float* enc_row, const float* pred_out, std::vector<float>& logits) {
    // Both inputs are written on each call, even after a blank, when only the encoder row has
    // changed: the allocator may give an input's memory to later nodes of the same run.
    ggml_backend_tensor_set(p_in_, pred_out, 0, static_cast<size_t>(dec_.pred_hidden) * sizeof(float));
    ggml_backend_tensor_set(e_in_, enc_row, 0, static_cast<size_t>(dec_.joint_hidden) * sizeof(float));
    use_threads(step_threads_);
    if (ggml_backend_graph_compute(backend_, joint_.graph) != GGML_STATUS_SUCCESS) return false;
    logits.resize(static_cast<size_t>(dec_.joint_out));
    ggml_backend_tensor_get(logits_, logits.data(), 0, logits.size() * sizeof(float));
    if (debug_dump_enabled()) log_softmax(logits);
    return true;
  }

 private:
  // Skips the backend call when the count is unchanged. The remembered count belongs to this
  // object and starts at 0, so a new decode call sets its own count even on a session backend that
  // was used in between.
  void use_threads(int n) {
    if (n == threads_in_use_) return;
    ggml_backend_cpu_set_n_threads(backend_, n);
    threads_in_use_ = n;
  }

  // One time step of the stacked LSTM, in which each layer's h is the input of the next layer.
  bool build_predictor() {
    const int layers = dec_.n_layers;
    const int64_t p = dec_.pred_hidden;
    // A layer creates 19 tensors: two inputs, two products, two sums, four views, four
    // activations, and five for the new c and h. The 32 reserved leave room to spare.
    if (!pred_.init(static_cast<size_t>(layers) * 32 + 8)) return false;
    ggml_context* ctx = pred_.ctx.get();
    x_ = input(ctx, p);
    ggml_tensor* x = x_;
    for (int l = 0; l < layers; ++l) {
      h_in_.push_back(input(ctx, p));
      c_in_.push_back(input(ctx, p));
      ggml_tensor* gates =
          ggml_add(ctx, ggml_mul_mat(ctx, dec_.lstm_wx[l], x), ggml_mul_mat(ctx, dec_.lstm_wh[l], h_in_[l]));
      gates = ggml_add(ctx, gates, dec_.lstm_bias[l]);
      // The gate vector holds the input gate, forget gate, cell input and output gate in this
      // order, and the rows of the weight matrices have to follow it.
      ggml_tensor* i = ggml_sigmoid(ctx, slice(ctx, gates, p, 0));
      ggml_tensor* f = ggml_sigmoid(ctx, slice(ctx, gates, p, 1));
      ggml_tensor* g = ggml_tanh(ctx, slice(ctx, gates, p, 2));
      ggml_tensor* o = ggml_sigmoid(ctx, slice(ctx, gates, p, 3));
      // The old cell scaled by f plus the new input scaled by i: with f = 1 and i = 0 the cell
      // passes through unchanged.
      ggml_tensor* c = ggml_add(ctx, ggml_mul(ctx, f, c_in_[l]), ggml_mul(ctx, i, g));
      ggml_tensor* h = ggml_mul(ctx, o, ggml_tanh(ctx, c));
      // Without the output mark the allocator could reuse this memory for later nodes, and
      // predictor_step would read back overwritten states.
      ggml_set_output(c);
      ggml_set_output(h);
      h_out_.push_back(h);
      c_out_.push_back(c);
      x = h;
    }
    pred_.graph = ggml_new_graph(ctx);
    // The c and h of each layer are results to keep, so the graph is expanded from all of them;
    // GraphHolder::allocate takes a single output.
    for (int l = 0; l < layers; ++l) {
      ggml_build_forward_expand(pred_.graph, c_out_[l]);
      ggml_build_forward_expand(pred_.graph, h_out_[l]);
    }
    pred_.alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_)));
    return pred_.alloc != nullptr && ggml_gallocr_alloc_graph(pred_.alloc.get(), pred_.graph);
  }

  bool build_joint() {
    if (!joint_.init(16)) return false;
    ggml_context* ctx = joint_.ctx.get();
    p_in_ = input(ctx, dec_.pred_hidden);
    e_in_ = input(ctx, dec_.joint_hidden);
    // The encoder row has already been through enc_proj, so only the predictor side is multiplied
    // here.
    ggml_tensor* z = ggml_add(ctx, e_in_, ggml_add(ctx, ggml_mul_mat(ctx, dec_.pred_w, p_in_), dec_.pred_b));
    if (dec_.activation == "relu") {
      z = ggml_relu(ctx, z);
    } else if (dec_.activation == "sigmoid") {
      z = ggml_sigmoid(ctx, z);
    } else {
      // Any activation name other than the two above ends up as tanh.
      z = ggml_tanh(ctx, z);
    }
    logits_ = ggml_add(ctx, ggml_mul_mat(ctx, dec_.out_w, z), dec_.out_b);
    ggml_set_output(logits_);
    return joint_.allocate(backend_, logits_);
  }

  const ParakeetDecoder& dec_;
  // Declared before the graphs so that they outlive the graphs' buffers; the backend goes
  // before the threadpool it uses.
  threadpool_ptr threadpool_;
  contained_backend_ptr owned_backend_;
  ggml_backend_t backend_ = nullptr;
  transcribe_session* session_ = nullptr;  // the run whose step count these graphs take
  bool ready_ = false;
  int window_threads_ = 1;
  int step_threads_ = 1;
  int threads_in_use_ = 0;
  GraphHolder pred_;
  GraphHolder joint_;
  ggml_tensor* x_ = nullptr;
  std::vector<ggml_tensor*> h_in_, c_in_, h_out_, c_out_;
  ggml_tensor* p_in_ = nullptr;
  ggml_tensor* e_in_ = nullptr;
  ggml_tensor* logits_ = nullptr;
  std::vector<float> zeros_;
};

struct StepTimes {
  double pred = 0, joint = 0, conf = 0;
};

// The predictor's input, its candidate state and the joint's output of a first iteration.
void dump_first_iteration(const ParakeetDecoder& dec, int32_t token, const LstmState& candidate,
                          const std::vector<float>& logits) {
  const int64_t p = dec.pred_hidden;
  const std::vector<float> zeros(static_cast<size_t>(p), 0.0f);
  // The same test as in predictor_step, so that the dump shows the embedding the step really used.
  const bool embedded = token >= 0 && token < dec.pred_vocab;
  dump_vector("dec.embed.0", embedded ? dec.embed.data() + static_cast<size_t>(token) * p : zeros.data(), p,
              "decoder.embed");
  for (int l = 0; l < dec.n_layers; ++l) {
    const std::string layer = "dec.lstm." + std::to_string(l);
    dump_vector((layer + ".h.0").c_str(), candidate.h[static_cast<size_t>(l)].data(), p, "decoder.lstm");
    dump_vector((layer + ".c.0").c_str(), candidate.c[static_cast<size_t>(l)].data(), p, "decoder.lstm");
  }
  dump_vector("dec.joint.0", logits.data(), static_cast<int64_t>(logits.size()), "decoder.joint");
}

// The greedy transducer loop shared by the three transducer decoders. `durations` is
// empty for RNN-T. False when a graph computation failed; `capped` when the iteration cap
// ended the loop. `dump_first` dumps the first iteration when dumping is on.
bool transducer_loop(const ParakeetDecoder& dec, StepGraphs& graphs, const std::vector<float>& proj, int T,
                     bool tdt, LstmState& committed, int32_t& last_token, int32_t frame_offset,
                     std::vector<DecoderEmission>& emissions, int& iterations, bool& capped, StepTimes& times,
                     bool dump_first) {
  const int V = dec.pred_vocab;
  const int X = dec.joint_out - V;
  const int J = dec.joint_hidden;
  // A bound on the work, since a step may leave the frame where it is. For T = 100 it is 2624
  // iterations.
  const int32_t cap = 16 * T + 1024;
  const int max_symbols = dec.max_symbols;
  LstmState candidate;
  resize_lstm_state(candidate, dec.n_layers, dec.pred_hidden);
  std::vector<float> logits, scratch;
  const float* pred_out = nullptr;
  // The predictor has to run again only after an emitted token. A blank changes neither the token
  // nor the committed state, so pred_out is reused for the next joint step.
  bool need_update = true;
  int t = 0, s = 0, n = 0;
  while (t < T && n < cap) {
    int64_t start = ggml_time_us();
    if (need_update) {
      pred_out = graphs.predictor_step(last_token, committed, candidate);
      if (pred_out == nullptr) return false;
    }
    times.pred += ms_since(start);
    start = ggml_time_us();
    if (!graphs.joint_step(proj.data() + static_cast<size_t>(t) * J, pred_out, logits)) return false;
    times.joint += ms_since(start);
    if (n == 0 && dump_first && debug_dump_enabled())
      dump_first_iteration(dec, last_token, candidate, logits);
    // Restricted to the first V scores; the duration scores behind them must not compete with the
    // tokens.
    const int k = argmax_first(logits.data(), V);
    int d = 1;
    // The duration scores are ranked on their own, and the winner's index selects the frame count.
    // With durations {0, 1, 2, 3, 4} and index 3 the loop moves on by three frames. Fewer than two
    // scores leave nothing to choose.
    if (tdt) d = X >= 2 ? dec.durations[argmax_first(logits.data() + V, X)] : dec.durations[0];
    if (k != dec.blank) {
      start = ggml_time_us();
      const float confidence = token_confidence(logits.data(), V, scratch);
      times.conf += ms_since(start);
      emissions.push_back({k, confidence, frame_offset + t, d});
      // The candidate has consumed the previous token but not k, so the committed state always
      // lags one token behind. The next predictor step feeds k, and this is why a stream has to
      // carry last_token along with the state.
      swap_lstm_state(committed, candidate);
      last_token = k;
      need_update = true;
    } else {
      need_update = false;
    }
    n += 1;
    // RNN-T stays on a frame while tokens are emitted and moves on at a blank. With max_symbols =
    // 10 the tenth token on one frame also forces the move; a limit below 1 switches this off.
    if (!tdt) {
      if (k != dec.blank) {
        s += 1;
        if (max_symbols >= 1 && s >= max_symbols) {
          t += 1;
          s = 0;
        }
      } else {
        t += 1;
        s = 0;
      }
      continue;
    }
    // A duration may jump past T, which simply ends the loop.
    t += d;
    if (d > 0) {
      s = 0;
    } else if (max_symbols >= 1 && s + 1 >= max_symbols) {
      // A duration of 0 stays on the frame, so the limit has to force the advance. With
      // max_symbols = 10 this happens when s is 9, on the tenth stay.
      t += 1;
      s = 0;
    } else if (k == dec.blank && max_symbols >= 1) {
      // The same blank would repeat on this frame until the limit: charge it at once.
      if (n + (max_symbols - s - 1) < cap) {
        // A blank with duration 0 leaves the joint's inputs unchanged. With max_symbols = 10 and s
        // = 0, nine more equal iterations would follow, so n grows by 9 and the frame advances, as
        // if they had run.
        n += max_symbols - s - 1;
        t += 1;
        s = 0;
      } else {
        // Charging the whole rest would reach the cap, so the iterations are counted one by one
        // until the cap ends the loop.
        s += 1;
      }
    } else {
      s += 1;
    }
  }
  iterations = n;
  capped = n >= cap;
  return true;
}

// `mismatch` is a printf format that must take two ints, the width received and the width
// expected.
transcribe_status check_args(const ParakeetDecoder& dec, const float* enc, int T, int D,
                             const char* mismatch) {
  if (enc == nullptr || T <= 0 || D <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (D != dec.d_enc) {
    log_printf(TRANSCRIBE_LOG_ERROR, mismatch, D, dec.d_enc);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_OK;
}

transcribe_status decode_transducer(const ParakeetDecoder& dec, const float* enc, int T, int D, int n_threads,
                                    bool tdt, std::vector<DecoderEmission>& emissions,
                                    transcribe_session* session) {
  transcribe_status st =
      check_args(dec, enc, T, D,
                 tdt ? "parakeet decoder: enc d_model mismatch (got %d, expected %d)"
                     : "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)");
  if (st != TRANSCRIBE_OK) return st;
  StepGraphs graphs(dec, n_threads, session);
  if (!graphs.ready()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  LstmState committed;
  resize_lstm_state(committed, dec.n_layers, dec.pred_hidden);
  int64_t start = ggml_time_us();
  std::vector<float> proj;
  if (!graphs.enc_proj(enc, T, D, proj)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: enc_proj graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  const double proj_ms = ms_since(start);
  // The vector may already hold entries, so the tokens of this call are counted from here.
  const size_t before = emissions.size();
  int32_t last = -1;
  int iterations = 0;
  bool capped = false;
  StepTimes times;
  if (!transducer_loop(dec, graphs, proj, T, tdt, committed, last, 0, emissions, iterations, capped, times,
                       true)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  const int tokens = static_cast<int>(emissions.size() - before);
  const double total = proj_ms + times.pred + times.joint + times.conf;
  if (tdt) {
    log_printf(
        TRANSCRIBE_LOG_DEBUG,
        "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f "
        "ms  total=%.1f ms  per_iter=%.0f us",
        iterations, tokens, T, proj_ms, times.pred, times.joint, times.conf, total,
        (times.pred + times.joint) * 1000.0 / std::max(iterations, 1));
  } else {
    log_printf(
        TRANSCRIBE_LOG_DEBUG,
        "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
        "conf=%.1f ms  total=%.1f ms",
        iterations, tokens, T, proj_ms, times.pred, times.joint, times.conf, total);
  }
  if (capped) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               tdt ? "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug"
                   : "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
               16 * T + 1024);
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Also sets the values to zero when the shape already fits, which makes this the reset to the
// start state.
void resize_lstm_state(LstmState& state, int layers, int p) {
  state.h.assign(static_cast<size_t>(layers), std::vector<float>(static_cast<size_t>(p), 0.0f));
  state.c.assign(static_cast<size_t>(layers), std::vector<float>(static_cast<size_t>(p), 0.0f));
}

// Exchanges buffers without copying floats; after an emission the old committed state becomes the
// space for the next candidate.
void swap_lstm_state(LstmState& a, LstmState& b) {
  std::swap(a.h, b.h);
  std::swap(a.c, b.c);
}

// The strict comparison keeps the lowest index on a tie: {1, 3, 3} gives 1.
int argmax_first(const float* values, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i) {
    if (values[i] > values[best]) best = i;
  }
  return best;
}

// One minus the entropy of the softmax, divided by its maximum log V. Four equal scores have
// entropy log 4 and give 0, while a single dominant score gives a value near 1. The blank counts
// among the V classes.
float token_confidence(const float* logits, int V, std::vector<float>& scratch) {
  if (V < 1) return 1.0f;
  const double log_v = std::log(static_cast<double>(V));
  // With one class log V is 0 and the division below would have no meaning.
  if (log_v <= 0.0) return 1.0f;
  float m = logits[0];
  for (int k = 1; k < V; ++k) m = std::max(m, logits[k]);
  scratch.resize(static_cast<size_t>(V));
  double sum = 0.0;
  for (int k = 0; k < V; ++k) {
    // Taken relative to the maximum, so the largest term is 1 and the sum is never 0.
    scratch[k] = std::exp(logits[k] - m);
    sum += scratch[k];
  }
  const float inv = static_cast<float>(1.0 / sum);
  double entropy = 0.0;
  for (int k = 0; k < V; ++k) {
    const float p = scratch[k] * inv;
    // The small constant keeps the logarithm finite when a probability has underflowed to 0.
    entropy -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
  }
  return static_cast<float>(1.0 - entropy / log_v);
}

transcribe_status decode_tdt(const ParakeetDecoder& dec, const float* enc, int T, int D, int n_threads,
                             std::vector<DecoderEmission>& emissions, transcribe_session* session) {
  return decode_transducer(dec, enc, T, D, n_threads, true, emissions, session);
}

transcribe_status decode_rnnt(const ParakeetDecoder& dec, const float* enc, int T, int D, int n_threads,
                              std::vector<DecoderEmission>& emissions, transcribe_session* session) {
  return decode_transducer(dec, enc, T, D, n_threads, false, emissions, session);
}

transcribe_status decode_rnnt_stream(const ParakeetDecoder& dec, const float* enc, int T, int D,
                                     LstmState& carried, int32_t& last_token, int32_t frame_offset,
                                     int n_threads, std::vector<DecoderEmission>& emissions,
                                     transcribe_session* session) {
  if (dec.kind != ParakeetHeadKind::rnnt) {
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
        "RNN-T");
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  transcribe_status st = check_args(
      dec, enc, T, D, "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)");
  if (st != TRANSCRIBE_OK) return st;
  StepGraphs graphs(dec, n_threads, session);
  if (!graphs.ready()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // An empty state, as at the start of a stream, fails this test too: ready() implies at least one
  // layer. It then gets zeros and the start token -1.
  bool shaped = carried.h.size() == static_cast<size_t>(dec.n_layers) && carried.c.size() == carried.h.size();
  for (size_t l = 0; shaped && l < carried.h.size(); ++l)
    shaped = carried.h[l].size() == static_cast<size_t>(dec.pred_hidden) &&
             carried.c[l].size() == static_cast<size_t>(dec.pred_hidden);
  if (!shaped) {
    resize_lstm_state(carried, dec.n_layers, dec.pred_hidden);
    last_token = -1;
  }
  std::vector<float> proj;
  if (!graphs.enc_proj(enc, T, D, proj)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): enc_proj graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The loop works on copies, so when it fails the stream still stands where it stood before this
  // chunk.
  LstmState working = carried;
  int32_t last = last_token;
  int iterations = 0;
  bool capped = false;
  StepTimes times;
  // Collected apart, so that a failed graph computation adds nothing to the caller's vector.
  std::vector<DecoderEmission> fresh;
  // Frames count from 0 within the chunk and frame_offset is added on emission: with an offset of
  // 50, a token at t = 3 is reported at frame 53.
  if (!transducer_loop(dec, graphs, proj, T, false, working, last, frame_offset, fresh, iterations, capped,
                       times, false)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  emissions.insert(emissions.end(), fresh.begin(), fresh.end());
  if (capped) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", 16 * T + 1024);
    return TRANSCRIBE_ERR_BACKEND;
  }
  // State and token are handed back together, because the state has not consumed that token yet
  // and the next chunk starts by feeding it.
  carried = std::move(working);
  last_token = last;
  return TRANSCRIBE_OK;
}

transcribe_status decode_ctc(const ParakeetDecoder& dec, const float* enc, int T, int D, int n_threads,
                             std::vector<DecoderEmission>& emissions) {
  (void)n_threads;
  transcribe_status st =
      check_args(dec, enc, T, D, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)");
  if (st != TRANSCRIBE_OK) return st;
  const int N = dec.n_classes;
  const int64_t start = ggml_time_us();
  std::vector<float> logits(static_cast<size_t>(T) * N);
  // Multiplies T rows of D by the transpose of the N weight rows, which gives one row of N scores
  // per frame. The bias is not part of the product and is added row by row below.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, T, N, D, 1.0f, enc, D, dec.ctc_w.data(), D, 0.0f,
              logits.data(), N);
  const double proj_ms = ms_since(start);
  // No class has index -1, so the first frame can emit.
  int prev = -1;
  int emitted = 0;
  for (int j = 0; j < T; ++j) {
    float* row = logits.data() + static_cast<size_t>(j) * N;
    for (int k = 0; k < N; ++k) row[k] += dec.ctc_b[k];
    // Turns the row into log-probabilities in place, with the maximum taken out first as in
    // log_softmax. The confidence and the dumps below rely on it.
    float m = row[0];
    for (int k = 1; k < N; ++k) m = std::max(m, row[k]);
    double sum = 0.0;
    for (int k = 0; k < N; ++k) sum += std::exp(static_cast<double>(row[k] - m));
    const float norm = static_cast<float>(static_cast<double>(m) + std::log(sum));
    for (int k = 0; k < N; ++k) row[k] -= norm;
    const int k = argmax_first(row, N);
    // Repeats collapse unless a blank separates them: the frames a, a, blank, a give two emissions
    // of a, at frames 0 and 3.
    if (k != prev && k != dec.blank) {
      // The confidence here is the softmax probability of the class itself, not the entropy
      // measure of the transducers, and the duration is one frame.
      emissions.push_back({k, std::exp(row[k]), j, 1});
      ++emitted;
    }
    // Blanks are remembered too, and this is what lets the same token be emitted again after one.
    prev = k;
  }
  if (debug_dump_enabled()) {
    // The first N values are the row of frame 0.
    dump_vector("dec.ctc.logprobs.0", logits.data(), N, "decoder.ctc.logprobs.0");
    const int64_t shape[2] = {T, N};
    dump_host_f32("dec.ctc.logprobs", logits.data(), static_cast<int64_t>(logits.size()), shape, 2,
                  "decoder.ctc.logprobs");
  }
  log_printf(TRANSCRIBE_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T, proj_ms, emitted);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
