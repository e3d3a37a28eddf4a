#include "speech/models/whisper/run_candidates.h"

#include <algorithm>
#include <limits>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/log.h"
#include "speech/models/whisper/graphs.h"
#include "speech/models/whisper/logprob_worker.h"
#include "speech/models/whisper/model.h"
#include "speech/models/whisper/run_support.h"
#include "speech/models/whisper/session.h"

namespace transcribe::whisper {
namespace {

constexpr int kMaxStepsPerAttempt = 256;

// The candidates while they decode: who still runs, who finished, and what the ladder keeps.
class Candidates {
 public:
  Candidates(const CandidateWindow& window, CandidateLadder& ladder, CandidateOutcome& out,
             LogprobWorker& logprobs, int32_t eot, int32_t V)
      : window_(window),
        ladder_(ladder),
        out_(out),
        logprobs_(logprobs),
        eot_(eot),
        V_(V),
        B_(ladder.temperatures.size()) {
    out_.chosen = -1;
    out_.attempts.assign(B_, AttemptTokens{});
    out_.decisions.assign(B_, FallbackDecision{});
    running_.assign(B_, true);
    tokens_.assign(B_, eot);
  }

  size_t size() const { return B_; }
  bool running(size_t b) const { return running_[b]; }
  const std::vector<int32_t>& tokens() const { return tokens_; }

  // Chooses candidate b's next token from its logits row (changed in place, and read by the
  // log-probability worker until it is waited for).
  void choose(size_t b, float* row, bool first, std::vector<double>& scratch, ChoicePerf* perf) {
    PendingLogprob pending;
    tokens_[b] = choose_token(row, *window_.rules, first, ladder_.temperatures[b], out_.attempts[b],
                              ladder_.generators[b], scratch, perf, &pending);
    logprobs_.add(pending, &out_.attempts[b]);
  }

  // The start of a pass: a candidate that chose eot is complete, the others append their token.
  void take_tokens(int32_t ts_begin) {
    for (size_t b = 0; b < B_; ++b) {
      if (!running_[b]) continue;
      if (tokens_[b] == eot_) {
        out_.attempts[b].completed = true;
        finish(b);
      } else {
        push_decoded_token(out_.attempts[b], tokens_[b], ts_begin, V_);
      }
    }
  }

  void finish_all() {
    for (size_t b = 0; b < B_; ++b) {
      if (running_[b]) finish(b);
    }
  }

  // True once the ladder's choice is known: every candidate before the first accepted one
  // finished and was refused (or all finished and none was accepted: the last is kept).
  bool decided() {
    for (size_t b = 0; b < B_; ++b) {
      if (running_[b]) return false;
      if (out_.decisions[b].accepted) {
        out_.chosen = static_cast<int32_t>(b);
        return true;
      }
    }
    out_.chosen = static_cast<int32_t>(B_) - 1;
    return true;
  }

 private:
  void finish(size_t b) {
    logprobs_.wait();  // the attempt's sum is whole
    running_[b] = false;
    out_.decisions[b] = judge_attempt(out_.attempts[b], eot_, V_, window_.nospeech, window_.limits);
  }

  const CandidateWindow& window_;
  CandidateLadder& ladder_;
  CandidateOutcome& out_;
  LogprobWorker& logprobs_;
  int32_t eot_;
  int32_t V_;
  size_t B_;
  std::vector<bool> running_;
  std::vector<int32_t> tokens_;
};

// Copies the prefix's self rows into every candidate's rows.
transcribe_status fill_candidates(WhisperSession& s, const WhisperModel& model, int32_t n) {
  if (!ensure_compute_ctx(s, 8 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_cgraph* fill = build_candidate_fill_graph(s.graph_ctx, model.hparams, s.kv_cache, s.candidates, n);
  if (fill == nullptr || !schedule_graph(s, fill)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: the candidates' prefix rows cannot be copied");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  use_compute_threads(s, GraphSize::step);
  return ggml_backend_sched_graph_compute(s.sched, fill) == GGML_STATUS_SUCCESS ? TRANSCRIBE_OK
                                                                                : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

transcribe_status decode_candidates(WhisperSession& s, const WhisperModel& model,
                                    const CandidateWindow& window, CandidateLadder& ladder,
                                    LogprobWorker& logprobs, CandidateOutcome& out) {
  const WhisperHParams& hp = model.hparams;
  const int32_t V = hp.vocab_size;
  const int32_t B = static_cast<int32_t>(ladder.temperatures.size());
  const TokenIds ids = window.rules->ids;
  // Rows for the positions an attempt may reach, not the whole decoder context: five candidates'
  // rows of a model's full context would be five times the single cache.
  if (!candidate_cache_ensure(s.candidates, model.selection.primary, window.max_n_kv, hp.dec_d_model,
                              hp.dec_n_heads, hp.dec_n_layers, B, kv_type_for(s, model)))
    return TRANSCRIBE_ERR_BACKEND;
  transcribe_status st = fill_candidates(s, model, window.n_prefix);
  if (st != TRANSCRIBE_OK) return st;

  // The choices' log-probabilities are added while the next step computes; the attempts are
  // whole again, and the rows no longer read, on every way out.
  std::vector<float> rows(static_cast<size_t>(V) * B);
  const AllLogprobsAdded all_added(logprobs);
  Candidates candidates(window, ladder, out, logprobs, ids.eot, V);
  for (int32_t b = 0; b < B; ++b) {
    float* row = rows.data() + static_cast<size_t>(b) * V;
    std::copy(window.first_row->begin(), window.first_row->end(), row);
    const int64_t t0 = ggml_time_us();
    candidates.choose(static_cast<size_t>(b), row, true, s.scratch, &s.perf.prompt_choice);
    s.perf.prompt_cpu.add(ggml_time_us() - t0);
  }

  if (!ensure_compute_ctx(s, 8 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const WhisperStepGraph step =
      build_candidate_step_graph(s.graph_ctx, model.weights, hp, s.kv_cache, s.candidates, window.T,
                                 model.selection.primary_kind == TRANSCRIBE_BACKEND_KIND_CPU);
  if (step.graph == nullptr || !schedule_graph(s, step.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: the candidates' step graph cannot be built");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  std::vector<ggml_fp16_t> self_mask(static_cast<size_t>(step.n_kv),
                                     ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (int32_t j = 0; j < window.n_prefix && j < step.n_kv; ++j)
    self_mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
  if (step.cross_mask != nullptr) {
    std::vector<float> cross_mask;
    fill_cross_mask(cross_mask, step.cross_mask->ne[0], B, window.T);
    upload_mask(step.cross_mask, cross_mask);
  }
  use_compute_threads(s, GraphSize::step);

  int32_t n_past = window.n_prefix;
  std::vector<int32_t> positions(static_cast<size_t>(B));
  std::vector<int64_t> cache_rows(static_cast<size_t>(B));
  for (int pass = 1; pass <= kMaxStepsPerAttempt; ++pass) {
    candidates.take_tokens(ids.ts_begin);
    if (candidates.decided()) return TRANSCRIBE_OK;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    if (n_past >= hp.max_target_positions) break;
    if (n_past >= window.max_n_kv || n_past >= step.n_kv) {
      log_printf(TRANSCRIBE_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", window.max_n_kv, n_past);
      break;
    }
    int64_t t0 = ggml_time_us();
    std::fill(positions.begin(), positions.end(), n_past);
    std::fill(cache_rows.begin(), cache_rows.end(), n_past);
    self_mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    set_step_inputs(step, candidates.tokens().data(), positions.data(), cache_rows.data(), self_mask);
    int64_t t1 = ggml_time_us();
    s.perf.step_alloc.add(t1 - t0);
    if (ggml_backend_sched_graph_compute(s.sched, step.graph) != GGML_STATUS_SUCCESS)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    t0 = ggml_time_us();
    s.perf.step_compute.add(t0 - t1);
    ++n_past;
    logprobs.wait();  // the previous choices' passes over the rows are done
    ggml_backend_tensor_get(step.logits, rows.data(), 0, rows.size() * sizeof(float));
    t1 = ggml_time_us();
    s.perf.step_tget.add(t1 - t0);
    for (int32_t b = 0; b < B; ++b) {
      if (candidates.running(static_cast<size_t>(b)))
        candidates.choose(static_cast<size_t>(b), rows.data() + static_cast<size_t>(b) * V, false, s.scratch,
                          &s.perf.step_choice);
    }
    s.perf.step_cpu.add(ggml_time_us() - t1);
  }
  candidates.finish_all();
  candidates.decided();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
