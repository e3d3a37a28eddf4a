/*
 * Transcribes a whole recording: it computes the log-mel matrix once, then moves a window over it,
 * with the position `seek` counted in 10 ms frames. A window is encoded, its cross-attention cache
 * filled, the prefix prefilled and tokens chosen step by step, with further attempts at higher
 * temperatures until one is accepted. That order is fixed, as later stages read what earlier ones
 * left in the session. LongFormRun carries what passes between windows (kept tokens, previous
 * segment lists, the conditioning flag and the generator), while the session owns the cache, graph
 * context, scheduler and results.
 */
#include "speech/models/whisper/run.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/core/progress.h"
#include "speech/models/whisper/fused_step.h"
#include "speech/models/whisper/graphs.h"
#include "speech/models/whisper/logprob_worker.h"
#include "speech/models/whisper/model.h"
#include "speech/models/whisper/run_candidates.h"
#include "speech/models/whisper/run_support.h"
#include "speech/models/whisper/segments.h"
#include "speech/models/whisper/session.h"
#include "speech/models/whisper/token_rules.h"

namespace transcribe::whisper {
namespace {

// Matches the room step_window leaves behind the prefix; raising one without the other would let
// an attempt outgrow its step graph's window.
constexpr int kMaxStepsPerAttempt = 256;

// On the CPU too: building and planning a graph per token cost as much as a tenth of the
// token, and the masked rows of the longer attended window are skipped, not computed.
bool backend_kind_reuses_step_graph(int32_t kind) {
  // The excluded kinds take the step_rebuilt path.
  return kind != TRANSCRIBE_BACKEND_KIND_UNKNOWN && kind != TRANSCRIBE_BACKEND_KIND_ACCEL;
}

// The attended window of an attempt's reused step graph: the first of 256, 512, 1024, ... that
// holds the prefix and 256 more tokens, within the decoder's context.
int32_t step_window(int32_t n_prefix, int32_t max_target_positions) {
  // A prefix of 4 needs 260 positions, so 256 doubles to 512, which a context of 448 then cuts to
  // 448.
  int32_t w = 256;
  while (w < n_prefix + 256) w *= 2;
  return std::min(w, max_target_positions);
}

int32_t window_frames(const WhisperHParams& hp) {
  // 3000 frames of 10 ms make up 30 s.
  return hp.nb_max_frames >= 1 ? hp.nb_max_frames : 3000;
}

// What the fallback kept of one window.
struct WindowOutcome {
  AttemptTokens attempt;
  FallbackDecision decision;
  // Belongs to the window rather than an attempt: it is read once and reused when judging later
  // attempts.
  float nospeech = 0.0f;
  float temperature = 0.0f;
  int32_t temperature_index = 0;
};

// The reused one-token graph of an attempt's steps, with its self-attention mask.
struct StepGraph {
  bool reuse = false;
  WhisperStepGraph graph;
  int32_t max_n_kv = 0;
  // One entry per cache position, in half precision: 0 where a token may be attended, minus
  // infinity where the cache is not filled yet.
  std::vector<ggml_fp16_t> self_mask;
};

// State of one long-form run.
struct LongFormRun {
  // The session and model are held by reference and must outlive the run.
  WhisperSession& s;
  const WhisperModel& model;
  const WhisperHParams& hp;
  WhisperRequest req;
  std::mt19937 rng;
  // Tokens of the kept attempts, timestamps included, from which the raw text is rendered;
  // run_text_tokens feeds the plain text.
  std::vector<int32_t> run_tokens;
  std::vector<int32_t> run_text_tokens;
  // Logits of one decoder position, V floats. Prefill, steps and the log-probability worker share
  // it, so a step waits for the worker before overwriting it.
  std::vector<float> row;
  // Turns true once the first window is encoded; until then decode_start is meaningless and finish
  // reports 0.
  bool timing = false;
  int64_t decode_start = 0;
  int32_t V = 0;
  TokenChoiceRules rules;
  int32_t pad = 1;                // attended length multiple of the prefill graphs
  std::vector<float> cross_mask;  // host copy of the last cross mask uploaded
  StepGraph steps;
  FallbackThresholds limits;
  std::vector<std::vector<int32_t>> previous;  // segment token lists that may condition the next window
  // Whether the next prefix may draw on `previous`; keep_window sets it anew after each window.
  bool condition = false;
  // Holds a full window even when less audio is left; the rest is zero.
  std::vector<float> window_mel;
  LogprobWorker logprobs;  // declared last, so it stops before the row it reads goes

  LongFormRun(WhisperSession& session, const WhisperModel& m)
      : s(session), model(m), hp(m.hparams), V(m.hparams.vocab_size) {}

  std::string decode(const std::vector<int32_t>& ids) const {
    return model.decode(ids.data(), static_cast<int32_t>(ids.size()));
  }

  // Request, results and token rules of the run.
  transcribe_status prepare(const transcribe_run_params* params);
  // One 30 s window at `seek`: encode, cross fill, decode with fallback, keep; moves seek on.
  transcribe_status window(int32_t& seek, int32_t frames);
  transcribe_status encode_window(int32_t seek, int32_t W, int32_t& T);
  transcribe_status ensure_cache(int32_t T);
  transcribe_status decode_with_fallback(const DecoderPrefix& prefix, int32_t T, bool first,
                                         WindowOutcome& outcome);
  // The ladder's attempts from k on, all sampled, decoded side by side.
  transcribe_status decode_side_by_side(const DecoderPrefix& prefix, int32_t T, bool first, size_t k,
                                        std::vector<std::mt19937>& generators, bool& nospeech_done,
                                        WindowOutcome& outcome);
  int32_t keep_window(int32_t seek, int32_t W, WindowOutcome& outcome);
  // The run's text, raw text and final segment from the tokens kept so far.
  void finish();
  transcribe_status cross_fill(int32_t T);
  // One decoding attempt of a window at one temperature: prefill, first token, steps.
  transcribe_status attempt(const DecoderPrefix& prefix, int32_t T, float temperature,
                            std::mt19937& generator, int k, bool dump, float& nospeech, bool& nospeech_done,
                            AttemptTokens& out);
  transcribe_status prefill(const DecoderPrefix& prefix, int32_t T, int k, bool dump, float& nospeech,
                            bool& nospeech_done);
  void dump_prefill(const WhisperDecoderGraph& g) const;
  transcribe_status prepare_steps(int32_t n, int32_t T);
  // Metal's fused attention reads the prefill's keys in multiples of 32.
  int32_t prefill_pad() const {
    return (model.selection.primary_kind == TRANSCRIBE_BACKEND_KIND_METAL && s.dec_use_flash) ? 32 : 1;
  }
  // Whether this run's steps re-run one graph (else each builds its own).
  bool steps_reusable() const {
    return backend_kind_reuses_step_graph(model.selection.primary_kind) && !debug_dump_enabled();
  }
  transcribe_status step_reused(int32_t token, int32_t pos);
  transcribe_status step_rebuilt(int32_t token, int32_t pos, int32_t T, bool dump_logits);
};

double ms(const PerfPair& p) {
  return static_cast<double>(p.us) / 1000.0;
}
double avg_us(const PerfPair& p) {
  // Zero when nothing was counted, which avoids a division by zero.
  return p.count < 1 ? 0.0 : static_cast<double>(p.us) / p.count;
}

// The host's share of a run so far: graph building and inputs, logits read back, token choices.
int64_t host_us(const WhisperPerfCounters& p) {
  // Compute time is left out, so the sum shows what the graph runs themselves do not account for.
  return p.prompt_build.us + p.prompt_alloc.us + p.prompt_tget.us + p.prompt_cpu.us + p.step_build.us +
         p.step_alloc.us + p.step_tget.us + p.step_cpu.us;
}

// Starts an attempt's record; finish_attempt fills it from the counters' growth since.
AttemptPerf start_attempt(const WhisperPerfCounters& p, int32_t window, size_t k, float temperature,
                          int32_t candidates) {
  AttemptPerf a;
  a.window = window;
  a.temperature_index = static_cast<int32_t>(k);
  a.temperature = temperature;
  a.candidates = candidates;
  // From here on the fields hold the counters' current totals, which finish_attempt turns into
  // differences: 500 at the start and 620 at the end give 120.
  a.prefill_us = p.prompt_compute.us;
  a.steps = p.step_compute.count;
  a.steps_us = p.step_compute.us;
  a.host_us = host_us(p);
  return a;
}

void finish_attempt(WhisperPerfCounters& p, AttemptPerf a) {
  a.prefill_us = p.prompt_compute.us - a.prefill_us;
  a.steps = p.step_compute.count - a.steps;
  a.steps_us = p.step_compute.us - a.steps_us;
  a.host_us = host_us(p) - a.host_us;
  // Callers return before this on an error, so failed or aborted attempts leave no record.
  p.attempts.push_back(a);
}

// Logs the totals per stage; the finer tables need TRANSCRIBE_PERF_DEBUG to contain "cpu",
// "attempts" or "all". The variable is matched by substring, so several words can be combined.
void perf_report(const WhisperPerfCounters& p, int64_t frontend_us) {
  const char* env = env_str("TRANSCRIBE_PERF_DEBUG");
  log_printf(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d",
             p.windows, p.enc_compute.count, p.cross_compute.count, p.prompt_compute.count,
             p.step_compute.count);
  log_printf(TRANSCRIBE_LOG_DEBUG,
             "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
             ms(p.enc_build) + ms(p.enc_alloc) + ms(p.enc_compute) + ms(p.enc_tget), ms(p.enc_build),
             ms(p.enc_alloc), ms(p.enc_compute), ms(p.enc_tget));
  log_printf(TRANSCRIBE_LOG_DEBUG,
             "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
             ms(p.cross_build) + ms(p.cross_alloc) + ms(p.cross_compute), ms(p.cross_build),
             ms(p.cross_alloc), ms(p.cross_compute));
  log_printf(
      TRANSCRIBE_LOG_DEBUG,
      "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
      ms(p.prompt_build) + ms(p.prompt_alloc) + ms(p.prompt_compute) + ms(p.prompt_tget) + ms(p.prompt_cpu),
      ms(p.prompt_build), ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_tget), ms(p.prompt_cpu));
  log_printf(
      TRANSCRIBE_LOG_DEBUG,
      "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
      ms(p.step_build) + ms(p.step_alloc) + ms(p.step_compute) + ms(p.step_tget) + ms(p.step_cpu),
      ms(p.step_build), ms(p.step_alloc), ms(p.step_compute), ms(p.step_tget), ms(p.step_cpu));
  log_printf(TRANSCRIBE_LOG_DEBUG,
             "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
             avg_us(p.step_build), avg_us(p.step_alloc), avg_us(p.step_compute), avg_us(p.step_tget),
             avg_us(p.step_cpu));
  if (env != nullptr && (std::strstr(env, "cpu") != nullptr || std::strstr(env, "all") != nullptr)) {
    const ChoicePerf& a = p.prompt_choice;
    const ChoicePerf& b = p.step_choice;
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               ms(a.suppress), ms(a.timestamps), ms(a.sample), ms(a.logprob));
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
               ms(b.suppress), ms(b.timestamps), ms(b.sample), ms(b.logprob));
    log_printf(TRANSCRIBE_LOG_DEBUG,
               "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
               avg_us(b.suppress), avg_us(b.timestamps), avg_us(b.sample), avg_us(b.logprob));
  }
  // Where a whole run's time goes, attempt by attempt (whisper_file_bench reads these).
  if (env != nullptr && (std::strstr(env, "attempts") != nullptr || std::strstr(env, "all") != nullptr)) {
    log_printf(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] mel    total=%7.2f ms",
               static_cast<double>(frontend_us) / 1000.0);
    for (const AttemptPerf& a : p.attempts) {
      log_printf(
          TRANSCRIBE_LOG_DEBUG,
          "[whisper-perf] attempt window=%d index=%d temperature=%.2f candidates=%d  prefill=%7.2f ms  "
          "steps=%d (%7.2f ms)  host=%7.2f ms",
          a.window, a.temperature_index, static_cast<double>(a.temperature), a.candidates,
          static_cast<double>(a.prefill_us) / 1000.0, a.steps, static_cast<double>(a.steps_us) / 1000.0,
          static_cast<double>(a.host_us) / 1000.0);
    }
  }
}

// Publishes the results both at the normal end and on an abort, where the text of the windows kept
// so far remains available. Call it once per run: without timestamps it appends a segment, and a
// second call would duplicate it.
void LongFormRun::finish() {
  s.decode_us = timing ? ggml_time_us() - decode_start : 0;
  const std::string text = strip_ascii_blanks(decode(run_text_tokens));
  // With timestamps the segments were added window by window; without them the whole text becomes
  // a single one.
  if (!req.want_ts) {
    SegmentResult seg;
    seg.text = text;
    s.segments.push_back(std::move(seg));
  }
  s.text = text;
  s.raw_text = render_raw_text([this](const int32_t* ids, int32_t n) { return model.decode(ids, n); },
                               run_tokens, req.ts_begin);
  s.timestamp_kind = req.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
  s.valid = true;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) perf_report(s.perf, s.frontend_us);
}

// Computes the cross-attention keys and values from the encoder output of length T and stores them
// in the cache. This happens once per window, so that prefill and steps of all attempts can read
// them. The encoder output and a cache of matching length must already be in the session.
transcribe_status LongFormRun::cross_fill(int32_t T) {
  int64_t t0 = ggml_time_us();
  if (!ensure_compute_ctx(s, 8 * kMiB)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: ggml_init for cross_kv failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  WhisperDecoderGraph g =
      build_cross_kv_graph(s.graph_ctx, model.weights, hp, s.kv_cache, s.enc_out.tensor, T);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  int64_t t1 = ggml_time_us();
  s.perf.cross_build.add(t1 - t0);
  if (!schedule_graph(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (cross_kv)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  t0 = ggml_time_us();
  s.perf.cross_alloc.add(t0 - t1);
  // This graph covers the whole encoder length, so it gets the thread setting for window-sized
  // work.
  use_compute_threads(s, GraphSize::window);
  const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(status));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.perf.cross_compute.add(ggml_time_us() - t0);
  // Set after the compute has succeeded, so a failed fill does not mark the cache as ready.
  s.kv_cache.cross_ready = true;
  return TRANSCRIBE_OK;
}

// Fills the cache with the prefix and leaves the logits after its last token in `row`;
// the first attempt of a window also reads the no-speech probability at the start token.
transcribe_status LongFormRun::prefill(const DecoderPrefix& prefix, int32_t T, int k, bool dump,
                                       float& nospeech, bool& nospeech_done) {
  WhisperKvCache& cache = s.kv_cache;
  const int32_t n = static_cast<int32_t>(prefix.tokens.size());
  if (!ensure_compute_ctx(s, 16 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
  int64_t t0 = ggml_time_us();
  // All n prefix tokens go in as one batch starting at position 0.
  WhisperDecoderGraph g =
      build_decoder_graph_kv(s.graph_ctx, model.weights, hp, cache, n, 0, T, pad, {false, s.dec_use_flash});
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Marked before scheduling, because ggml's allocator may reuse the memory of an intermediate
  // tensor.
  if (dump) {
    for (ggml_tensor* tap : {g.token_emb, g.pos_emb, g.embed_sum, g.out_before_head, g.logits_raw, g.logits})
      debug_keep_tensor(tap);
    for (ggml_tensor* tap : g.blocks) debug_keep_tensor(tap);
  }
  int64_t t1 = ggml_time_us();
  s.perf.prompt_build.add(t1 - t0);

  if (!schedule_graph(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: alloc_graph failed (prompt)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Inputs are written after scheduling, since graph tensors have no backend memory before it.
  ggml_backend_tensor_set(g.token_ids, prefix.tokens.data(), 0, prefix.tokens.size() * sizeof(int32_t));
  std::vector<int32_t> positions(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
  if (ggml_tensor* pos = ggml_graph_get_tensor(g.graph, "dec.pos_ids")) {
    ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(int32_t));
  }
  // Row i opens columns 0 to i. Padding can make L larger than n, and those extra columns stay
  // closed: with n = 3 and L = 32, row 1 is 0, 0 and then thirty times -1e9.
  if (g.causal_mask) {
    const int64_t L = g.causal_mask->ne[0];
    std::vector<float> mask(static_cast<size_t>(L * n));
    for (int32_t i = 0; i < n; ++i)
      for (int64_t j = 0; j < L; ++j) mask[static_cast<size_t>(i * L + j)] = (j <= i && j < n) ? 0.0f : -1e9f;
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (g.cross_mask) {
    fill_cross_mask(cross_mask, g.cross_mask->ne[0], n, T);
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(float));
  }
  t0 = ggml_time_us();
  s.perf.prompt_alloc.add(t0 - t1);
  use_compute_threads(s, GraphSize::step);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  t1 = ggml_time_us();
  s.perf.prompt_compute.add(t1 - t0);
  // Moved on after the compute has succeeded; the first step writes its token at position n.
  cache.n_past = cache.n_past_copy = n;
  if (dump && debug_dump_enabled()) dump_prefill(g);

  const int32_t no_ts = hp.no_timestamps_token_id;
  const size_t row_bytes = static_cast<size_t>(V) * sizeof(float);
  // The no-speech id lies one below the no-timestamps id, so the range 1 to V for the latter keeps
  // it within 0 to V - 1. Outside that range nospeech keeps its initial value.
  if (k == 0 && !nospeech_done && no_ts > 0 && no_ts <= V) {
    t0 = ggml_time_us();
    // The probability belongs to the start token's row: behind eleven tokens of previous text that
    // is row 11. It goes into `row` first because the read below overwrites it with the logits the
    // first token is chosen from.
    ggml_backend_tensor_get(g.logits_raw, row.data(), prefix.sot_index * row_bytes, row_bytes);
    nospeech = nospeech_probability(row.data(), V, req.nospeech_id);
    nospeech_done = true;
    s.perf.prompt_tget.add(ggml_time_us() - t0);
  }
  t0 = ggml_time_us();
  // The output has one row per prefix token; a prefix of 4 reads row 3.
  ggml_backend_tensor_get(g.logits_raw, row.data(), static_cast<size_t>(n - 1) * row_bytes, row_bytes);
  s.perf.prompt_tget.add(ggml_time_us() - t0);
  return TRANSCRIBE_OK;
}

void LongFormRun::dump_prefill(const WhisperDecoderGraph& g) const {
  dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
  dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
  dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
  dump_block_outputs("dec", "decoder", g.blocks);
  dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
  dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
  dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// Steps: a reused one-token graph on the CPU and GPU-type backends, a small per-step
// prefill graph elsewhere (and whenever tensors are dumped).
transcribe_status LongFormRun::prepare_steps(int32_t n, int32_t T) {
  // Drops the handles of the previous attempt's graph before anything can fail. Must run after
  // prefill's logits have been read, since both graphs use the session's one context and
  // scheduler.
  steps = StepGraph{};
  steps.reuse = steps_reusable();
  if (!steps.reuse) return TRANSCRIBE_OK;
  steps.max_n_kv = step_window(n, hp.max_target_positions);
  if (!ensure_compute_ctx(s, 8 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
  steps.graph = build_step_graph(s.graph_ctx, model.weights, hp, s.kv_cache, steps.max_n_kv, T,
                                 s.dec_use_flash, model.selection.primary_kind == TRANSCRIBE_BACKEND_KIND_CPU,
                                 fused_step_available(model.selection.primary, model.weights));
  if (steps.graph.graph == nullptr || steps.graph.logits == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: build_step_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!schedule_graph(s, steps.graph.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // With a prefix of 4 and a window of 448, entries 0 to 3 are open and 4 to 447 closed;
  // step_reused opens one more for each token.
  steps.self_mask.assign(static_cast<size_t>(steps.max_n_kv),
                         ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (int32_t j = 0; j < n && j < steps.max_n_kv; ++j)
    steps.self_mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
  if (steps.graph.cross_mask) {
    // The encoder length stays the same during an attempt, so this mask is uploaded once instead
    // of at each step.
    fill_cross_mask(cross_mask, steps.graph.cross_mask->ne[0], 1, T);
    upload_mask(steps.graph.cross_mask, cross_mask);
  }
  return TRANSCRIBE_OK;
}

// Feeds one token through the prepared graph and leaves its logits in `row`. Only the inputs
// change: the token, its position, the cache row it is written to and the mask. `pos` must be
// below max_n_kv, which the attempt loop checks before the call.
transcribe_status LongFormRun::step_reused(int32_t token, int32_t pos) {
  int64_t t0 = ggml_time_us();
  const int64_t kv_row = pos;
  // Opened before the compute so the token can attend to itself. Entries are not closed again, so
  // positions must rise one by one within an attempt.
  steps.self_mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
  set_step_inputs(steps.graph, &token, &pos, &kv_row, steps.self_mask);
  s.perf.step_alloc.add(ggml_time_us() - t0);
  int64_t compute_us = 0;
  if (compute_step(s, steps.graph.graph, compute_us) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF_LOAD;
  s.perf.step_compute.add(compute_us);
  t0 = ggml_time_us();
  // The token's keys and values are in the cache now, so the next step goes one position further.
  s.kv_cache.n_past = s.kv_cache.n_past_copy = pos + 1;
  logprobs.wait();  // the previous choice's pass over the row is done
  ggml_backend_tensor_get(steps.graph.logits, row.data(), 0, static_cast<size_t>(V) * sizeof(float));
  s.perf.step_tget.add(ggml_time_us() - t0);
  return TRANSCRIBE_OK;
}

// Does the work of step_reused with a graph built for this one token and position. It needs no
// fixed window or kept mask, at the price of building and scheduling per token.
transcribe_status LongFormRun::step_rebuilt(int32_t token, int32_t pos, int32_t T, bool dump_logits) {
  WhisperKvCache& cache = s.kv_cache;
  int64_t t0 = ggml_time_us();
  if (!ensure_compute_ctx(s, 4 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
  WhisperDecoderGraph sg =
      build_decoder_graph_kv(s.graph_ctx, model.weights, hp, cache, 1, pos, T, pad, {true, s.dec_use_flash});
  if (sg.graph == nullptr || sg.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  int64_t t1 = ggml_time_us();
  s.perf.step_build.add(t1 - t0);
  if (!schedule_graph(s, sg.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_backend_tensor_set(sg.token_ids, &token, 0, sizeof token);
  if (ggml_tensor* p = ggml_graph_get_tensor(sg.graph, "dec.pos_ids"))
    ggml_backend_tensor_set(p, &pos, 0, sizeof pos);
  // A single row that opens the cache up to and including this token: at pos 5, columns 0 to 5 are
  // 0 and the rest -1e9.
  if (sg.causal_mask) {
    const int64_t L = sg.causal_mask->ne[0];
    std::vector<float> mask(static_cast<size_t>(L));
    for (int64_t j = 0; j < L; ++j) mask[static_cast<size_t>(j)] = j <= pos ? 0.0f : -1e9f;
    ggml_backend_tensor_set(sg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (sg.cross_mask) {
    fill_cross_mask(cross_mask, sg.cross_mask->ne[0], 1, T);
    ggml_backend_tensor_set(sg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(float));
  }
  t0 = ggml_time_us();
  s.perf.step_alloc.add(t0 - t1);
  if (ggml_backend_sched_graph_compute(s.sched, sg.graph) != GGML_STATUS_SUCCESS)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  t1 = ggml_time_us();
  s.perf.step_compute.add(t1 - t0);
  cache.n_past = cache.n_past_copy = pos + 1;
  if (dump_logits) dump_tensor("dec.logits_raw.gen20", sg.output, "decoder.logits_raw.gen20");
  // The worker may still be reading the previous logits from `row`.
  logprobs.wait();
  ggml_backend_tensor_get(sg.output, row.data(), 0, static_cast<size_t>(V) * sizeof(float));
  s.perf.step_tget.add(ggml_time_us() - t1);
  return TRANSCRIBE_OK;
}

transcribe_status LongFormRun::attempt(const DecoderPrefix& prefix, int32_t T, float temperature,
                                       std::mt19937& generator, int k, bool dump, float& nospeech,
                                       bool& nospeech_done, AttemptTokens& out) {
  WhisperKvCache& cache = s.kv_cache;
  // Forgets the self-attention entries of an earlier attempt, which prefill then overwrites; the
  // cross-attention part stays valid for the whole window.
  cache.n_past = cache.n_past_copy = 0;
  out.clear();
  const int32_t n = static_cast<int32_t>(prefix.tokens.size());
  pad = prefill_pad();
  transcribe_status st = prefill(prefix, T, k, dump, nospeech, nospeech_done);
  if (st != TRANSCRIBE_OK) return st;
  int64_t t0 = ggml_time_us();
  // The first token comes from the prefill's logits, with the flag that marks it as the first
  // choice of the attempt.
  int32_t t =
      choose_token(row.data(), rules, true, temperature, out, generator, s.scratch, &s.perf.prompt_choice);
  s.perf.prompt_cpu.add(ggml_time_us() - t0);
  if ((st = prepare_steps(n, T)) != TRANSCRIBE_OK) return st;

  // The choices' log-probabilities are added while the steps compute; `out` is whole again on
  // every way out of the loop.
  const AllLogprobsAdded all_added(logprobs);
  // At the top of a pass `t` is chosen but not yet recorded. The pass records it, feeds it to the
  // decoder and chooses the next one, so the end token is not recorded and a token chosen in the
  // last pass is dropped.
  for (int pass = 1; pass <= kMaxStepsPerAttempt; ++pass) {
    if (t == req.eot) {
      // Leaving by any of the limits below does not set this, so a cut-off attempt can be told
      // from a finished one.
      out.completed = true;
      break;
    }
    if (abort_requested(s)) {
      // Publishes the windows already kept; the tokens of this unfinished attempt are not among
      // them.
      finish();
      return TRANSCRIBE_ERR_ABORTED;
    }
    push_decoded_token(out, t, req.ts_begin, V);
    // The decoder context is full: the token just recorded stays, but there is no position left to
    // feed it at.
    if (cache.n_past >= hp.max_target_positions) break;
    // self_mask has max_n_kv entries and step_reused writes entry n_past, so this stops before the
    // index runs past the end.
    if (steps.reuse && cache.n_past >= steps.max_n_kv) {
      log_printf(TRANSCRIBE_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", steps.max_n_kv,
                 cache.n_past);
      break;
    }
    // The rebuilt path dumps the logits of pass 20 when dumping is on; reuse and dumping exclude
    // each other.
    st = steps.reuse ? step_reused(t, cache.n_past)
                     : step_rebuilt(t, cache.n_past, T, dump && pass == 20 && debug_dump_enabled());
    if (st != TRANSCRIBE_OK) return st;
    t0 = ggml_time_us();
    PendingLogprob pending;
    t = choose_token(row.data(), rules, false, temperature, out, generator, s.scratch, &s.perf.step_choice,
                     &pending);
    // Handing the sum over the row to the worker lets the next step's compute start at once; the
    // step waits for it before it replaces `row`.
    logprobs.add(pending, &out);
    s.perf.step_cpu.add(ggml_time_us() - t0);
  }
  return TRANSCRIBE_OK;
}

// The run's log-mel matrix, frame-major in the session; audio of at most one window is
// padded to exactly one window first.
transcribe_status compute_run_mel(WhisperSession& s, const WhisperModel& model, const float* samples,
                                  int32_t n_samples, int32_t& frames_out) {
  const WhisperHParams& hp = model.hparams;
  const int32_t F = window_frames(hp);
  // 480000 samples are 30 s at 16 kHz.
  const int32_t N = hp.n_samples >= 1 ? hp.n_samples : 480000;
  const int32_t n_mels = hp.num_mel_bins;
  const int64_t start = ggml_time_us();
  if (!model.frontend.has_value()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  // Five seconds, 80000 samples, are padded to 480000 and must yield exactly one window of frames.
  // Longer audio is not padded here; encode_window fills up its last window instead.
  const bool short_form = n_samples <= N;
  std::vector<float> padded;
  const float* audio = samples;
  size_t audio_n = static_cast<size_t>(n_samples);
  if (short_form) {
    padded.assign(static_cast<size_t>(N), 0.0f);
    std::memcpy(padded.data(), samples, static_cast<size_t>(n_samples) * sizeof(float));
    audio = padded.data();
    audio_n = padded.size();
  }
  std::vector<float> features;
  int bands = 0;
  int frames = 0;
  // Checked below against the hyperparameters, because the encoder input is sized by num_mel_bins.
  const transcribe_status fst = model.frontend->compute(audio, audio_n, features, bands, frames, 0);
  if (fst != TRANSCRIBE_OK) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", fst);
    return fst;
  }
  if (bands != n_mels) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", bands, n_mels);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (short_form && frames != F) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", frames, F);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Frame-major order makes a window one contiguous slice that encode_window can copy in a single
  // call.
  mel_to_frame_major(features, n_mels, frames, s.mel);
  s.frontend_us = ggml_time_us() - start;
  frames_out = frames;
  return TRANSCRIBE_OK;
}

transcribe_status LongFormRun::prepare(const transcribe_run_params* params) {
  const RequestModel request_model = model.request_model();
  const RequestParams request_params = request_params_of(params);
  // Comes before the results are cleared, so a request refused for its task, language or
  // timestamps does not clear the results of an earlier run.
  transcribe_status st = prepare_request_head(request_model, request_params, req);
  if (st != TRANSCRIBE_OK) return st;

  session_clear_results(&s);
  s.chunk_traces.clear();
  run_tokens.reserve(256);
  run_text_tokens.reserve(256);
  row.resize(static_cast<size_t>(hp.vocab_size));

  // The callback seeds the generator between the extension check and the later checks. A seed of 0
  // asks for a fresh one from the system, and any other value makes the sampling sequence
  // repeatable.
  st = prepare_request_tail(request_model, request_params, req, [&](const transcribe_whisper_run_ext& ext) {
    uint32_t seed = ext.seed;
    if (seed == 0) {
      std::random_device device("/dev/urandom");
      seed = device();
    }
    rng.seed(seed);
  });
  if (st != TRANSCRIBE_OK) return st;
  // Ids passed in by the caller have not been compared with the vocabulary so far, and they are
  // about to be looked up in the token embedding.
  for (int32_t id : req.prompt_tokens) {
    if (id < 0 || id >= hp.vocab_size) {
      log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: prompt token %d is outside the vocabulary (%d)", id,
                 hp.vocab_size);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  rules = token_rules_for(hp, req);
  limits = FallbackThresholds{req.ext.compression_ratio_limit, req.ext.avg_logprob_limit,
                              req.ext.nospeech_prob_limit};
  // As the first entry of the history, the prompt conditions later windows until newer tokens push
  // it beyond the cap. Under ALL_SEGMENTS decoder_prefix inserts it separately, so it is not added
  // here.
  if (req.ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT && !req.prompt_tokens.empty()) {
    previous.push_back(req.prompt_tokens);
  }
  condition = (req.ext.condition_on_prev_tokens & 1) != 0;
  window_mel.resize(static_cast<size_t>(window_frames(hp)) * hp.num_mel_bins);
  return TRANSCRIBE_OK;
}

// Encodes the window at `seek`; the first window also starts the decode clock and
// resolves the language when the request leaves it to the model.
transcribe_status LongFormRun::encode_window(int32_t seek, int32_t W, int32_t& T) {
  const int32_t n_mels = hp.num_mel_bins;
  // Without the reset a short last window would keep frames of the one before: with 4000 frames
  // and seek 3000, W is 1000 and the other 2000 frames must be zero.
  std::fill(window_mel.begin(), window_mel.end(), 0.0f);
  std::memcpy(window_mel.data(), s.mel.data() + static_cast<size_t>(seek) * n_mels,
              static_cast<size_t>(W) * n_mels * sizeof(float));
  const bool first = seek == 0;
  const int64_t enc_start = ggml_time_us();
  transcribe_status st = whisper_encode(s, model, window_mel.data(), n_mels, window_frames(hp), first, T);
  // Later windows end here, since the language is settled during the first one.
  if (st != TRANSCRIBE_OK || !first) return st;
  // Covers the first window's encoding alone; the encoding of later windows falls into the decode
  // time that starts now.
  s.encode_us = ggml_time_us() - enc_start;
  decode_start = ggml_time_us();
  timing = true;
  if (req.language_token < 0 && req.multilingual && !model.language_token_ids.empty()) {
    // detect_language takes the encoder output from host memory and uploads it into a graph of its
    // own.
    s.enc_host.resize(static_cast<size_t>(hp.dec_d_model) * T);
    ggml_backend_tensor_get(s.enc_out.tensor, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    std::string code;
    st = detect_language(s, model, s.enc_host.data(), T, req.language_token, code);
    if (st != TRANSCRIBE_OK) return st;
    s.language = code;
  }
  // Reached with -1 when the model has no language ids, or when detection found none inside the
  // vocabulary; the prefix cannot be built without one.
  if (req.language_token < 0 && req.multilingual) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: could not resolve a decoder language token");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// The single cache, remade only when it no longer fits the encoder length.
transcribe_status LongFormRun::ensure_cache(int32_t T) {
  WhisperKvCache& cache = s.kv_cache;
  // A kept cache still holds the last window's data. That does no harm, because cross_fill
  // rewrites the cross part and an attempt starts with n_past at 0. A cache made for another batch
  // size is not reused.
  if (cache.ctx != nullptr && cache.n_batch == 1 && cache.n_ctx == hp.max_target_positions && cache.T == T)
    return TRANSCRIBE_OK;
  kv_cache_free(cache);
  if (!kv_cache_init(cache, model.selection.primary, hp.max_target_positions, T, hp.dec_d_model,
                     hp.dec_n_layers, kv_type_for(s, model))) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: KV cache init failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// Attempts at rising temperatures until one is accepted (or the last one is kept). Once the
// ladder reaches its sampled temperatures and two or more remain, each of them samples with a
// generator of its own, seeded in ladder order by one draw each of the run's generator, so that
// they can be decoded side by side (on the reused step graph with fused attention) and give the
// outcome of trying them one after another. A lone sampled attempt draws from the run's.
transcribe_status LongFormRun::decode_with_fallback(const DecoderPrefix& prefix, int32_t T, bool first,
                                                    WindowOutcome& outcome) {
  // Shared by all attempts, so the no-speech probability is read from one prefill only.
  bool nospeech_done = false;
  const size_t K = req.temperatures.size();
  std::vector<std::mt19937> generators;
  // K stands for "no sampled temperature met yet".
  size_t first_sampled = K;
  for (size_t k = 0; k < K; ++k) {
    const float temperature = req.temperatures[k];
    if (temperature > 0.0f && first_sampled == K) {
      first_sampled = k;
      // For the ladder 0.0 to 1.0 in steps of 0.2, K is 6 and sampling starts at k = 1, so five
      // generators are drawn. With one temperature left the condition fails at once and none is
      // drawn.
      for (size_t i = k; K - k >= 2 && i < K; ++i) generators.emplace_back(rng());
      const bool side_by_side = generators.size() >= 2 && steps_reusable() && s.dec_use_flash;
      if (side_by_side) {
        // window() has already counted this window, hence the index one below.
        const AttemptPerf record = start_attempt(s.perf, s.perf.windows - 1, k, temperature,
                                                 static_cast<int32_t>(generators.size()));
        const transcribe_status st =
            decode_side_by_side(prefix, T, first, k, generators, nospeech_done, outcome);
        if (st != TRANSCRIBE_OK) return st;
        finish_attempt(s.perf, record);
        // The side-by-side call has dealt with the rest of the ladder.
        break;
      }
    }
    // Generators are counted from the first sampled entry: index 3 with first_sampled 1 uses the
    // third. Greedy attempts get the run's generator.
    std::mt19937& generator = generators.empty() ? rng : generators[k - first_sampled];
    const AttemptPerf record = start_attempt(s.perf, s.perf.windows - 1, k, temperature, 1);
    const transcribe_status st = attempt(prefix, T, temperature, generator, static_cast<int>(k),
                                         first && k == 0, outcome.nospeech, nospeech_done, outcome.attempt);
    if (st != TRANSCRIBE_OK) return st;
    finish_attempt(s.perf, record);
    // The outcome is overwritten by each attempt, so if none is accepted the last one remains.
    outcome.decision = judge_attempt(outcome.attempt, req.eot, hp.vocab_size, outcome.nospeech, limits);
    outcome.temperature = temperature;
    outcome.temperature_index = static_cast<int32_t>(k);
    if (outcome.decision.accepted) break;
  }
  // A window judged silent keeps its decision and figures for the trace but adds no text.
  if (outcome.decision.silent) {
    outcome.attempt.tokens.clear();
    outcome.attempt.text_tokens.clear();
  }
  return TRANSCRIBE_OK;
}

// Decodes ladder entries k to the end together and stores the chosen one in `outcome`, as the
// one-by-one loop would. The generators are moved from, so the caller must not use them
// afterwards.
transcribe_status LongFormRun::decode_side_by_side(const DecoderPrefix& prefix, int32_t T, bool first,
                                                   size_t k, std::vector<std::mt19937>& generators,
                                                   bool& nospeech_done, WindowOutcome& outcome) {
  // The prefix is the same for every candidate: one prefill serves them all.
  s.kv_cache.n_past = s.kv_cache.n_past_copy = 0;
  const int32_t n = static_cast<int32_t>(prefix.tokens.size());
  pad = prefill_pad();
  // Reads the no-speech probability only when k is 0, that is, when the ladder starts with a
  // sampled temperature; otherwise the first attempt has already done so.
  transcribe_status st =
      prefill(prefix, T, static_cast<int>(k), first && k == 0, outcome.nospeech, nospeech_done);
  if (st != TRANSCRIBE_OK) return st;
  CandidateWindow window;
  window.rules = &rules;
  window.limits = limits;
  window.nospeech = outcome.nospeech;
  window.n_prefix = n;
  window.max_n_kv = step_window(n, hp.max_target_positions);
  window.T = T;
  // Points at the prefill's last logits, which must stay unchanged until the candidates have taken
  // their first tokens from them.
  window.first_row = &row;
  CandidateLadder ladder;
  ladder.temperatures.assign(req.temperatures.begin() + static_cast<std::ptrdiff_t>(k),
                             req.temperatures.end());
  ladder.generators = std::move(generators);
  CandidateOutcome candidates;
  st = decode_candidates(s, model, window, ladder, logprobs, candidates);
  // attempt() publishes partial results itself when aborted; here it is left to this caller.
  if (st == TRANSCRIBE_ERR_ABORTED) finish();
  if (st != TRANSCRIBE_OK) return st;
  const auto chosen = static_cast<size_t>(candidates.chosen);
  outcome.attempt = std::move(candidates.attempts[chosen]);
  outcome.decision = candidates.decisions[chosen];
  outcome.temperature = ladder.temperatures[chosen];
  // `chosen` counts from k: with k = 1 and chosen 2 the ladder index is 3, temperature 0.6 in the
  // ladder from 0.0 by 0.2.
  outcome.temperature_index = static_cast<int32_t>(k + chosen);
  return TRANSCRIBE_OK;
}

// Keeps the window's trace, segments and tokens; returns how far the run moves on.
int32_t LongFormRun::keep_window(int32_t seek, int32_t W, WindowOutcome& outcome) {
  const bool skipped = outcome.decision.silent;
  transcribe_whisper_chunk_trace trace;
  transcribe_whisper_chunk_trace_init(&trace);
  // Frames last 10 ms, so seek 3000 becomes 30000 ms.
  trace.start_ms = int64_t{seek} * 10;
  trace.end_ms = int64_t{seek + W} * 10;
  trace.temperature = outcome.temperature;
  trace.compression_ratio = outcome.decision.compression_ratio;
  trace.avg_logprob = outcome.decision.avg_logprob;
  trace.nospeech_prob = outcome.nospeech;
  trace.skipped = skipped ? 1 : 0;
  trace.temperature_index = outcome.temperature_index;
  s.chunk_traces.push_back(trace);

  // Text sampled at 0.5 or above does not condition the next window: 0.4 keeps the requested
  // setting, 0.6 turns it off. Its tokens still join the history and can be used again after a
  // cooler window.
  condition = outcome.temperature < 0.5f ? (req.ext.condition_on_prev_tokens & 1) != 0 : false;

  const DecodeFn decode_fn = [this](const int32_t* ids, int32_t n) { return model.decode(ids, n); };
  const AttemptTokens& attempt = outcome.attempt;
  WindowSegments ws = assemble_window_segments(attempt.tokens, decode_fn, int64_t{seek} * 10, W, req.want_ts,
                                               req.ts_begin, hp.vocab_size);
  append_segment_results(ws.segments, s.segments);
  // Silent windows leave no entry in the history, not even an empty one.
  if (!skipped) {
    for (auto& list : ws.segment_tokens) previous.push_back(std::move(list));
  }
  run_text_tokens.insert(run_text_tokens.end(), attempt.text_tokens.begin(), attempt.text_tokens.end());
  run_tokens.insert(run_tokens.end(), attempt.tokens.begin(), attempt.tokens.end());
  // An advance below 1 would stall the run loop, so the whole window is skipped instead; W is at
  // least 1 because seek is below the frame count. With seek 3000 and an advance of 2480 the next
  // window starts at 5480.
  return (skipped || ws.seek_advance < 1) ? W : ws.seek_advance;
}

transcribe_status LongFormRun::window(int32_t& seek, int32_t frames) {
  s.perf.windows += 1;
  // The last window takes what is left: 7000 frames at seek 6000 give 1000.
  const int32_t W = std::min(window_frames(hp), frames - seek);
  const bool first = seek == 0;
  int32_t T = 0;
  transcribe_status st = encode_window(seek, W, T);
  if (st != TRANSCRIBE_OK) return st;

  // Built after encoding, since the first window's encoding may fill in the language token the
  // prefix contains.
  const DecoderPrefix prefix = decoder_prefix(req, previous, first, condition);
  // At least one free position is required behind the prefix for a generated token.
  if (static_cast<int64_t>(prefix.tokens.size()) >= hp.max_target_positions) {
    log_printf(TRANSCRIBE_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
               static_cast<int>(prefix.tokens.size()), static_cast<long long>(hp.max_target_positions));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The cache depends on the encoder length T, and cross_fill writes into it, so the order is
  // encode, cache, fill.
  if ((st = ensure_cache(T)) != TRANSCRIBE_OK) return st;
  if ((st = cross_fill(T)) != TRANSCRIBE_OK) return st;

  WindowOutcome outcome;
  if ((st = decode_with_fallback(prefix, T, first, outcome)) != TRANSCRIBE_OK) return st;
  // Moves on only after success; on an error the caller's position stays where it was.
  seek += keep_window(seek, W, outcome);
  return TRANSCRIBE_OK;
}

}  // namespace

// Null parameters give a record marked as absent. The language and extension pointers are copied,
// not what they point to, so the caller's record must outlive the request preparation.
RequestParams request_params_of(const transcribe_run_params* params) {
  RequestParams p;
  if (params == nullptr) return p;
  p.present = true;
  p.task = params->task;
  p.timestamps = params->timestamps;
  p.language = params->language;
  p.ext = params->ext;
  return p;
}

void mel_to_frame_major(const std::vector<float>& band_major, int32_t n_mels, int32_t n_frames,
                        std::vector<float>& out) {
  out.resize(static_cast<size_t>(n_mels) * n_frames);
  for (int32_t b = 0; b < n_mels; ++b) {
    for (int32_t f = 0; f < n_frames; ++f) {
      // With 2 bands and 3 frames, band 0 of frame 2 moves from index 2 to index 4, and band 1 of
      // frame 0 from 3 to 1.
      out[static_cast<size_t>(f) * n_mels + b] = band_major[static_cast<size_t>(b) * n_frames + f];
    }
  }
}

// Runs the decoder once on the start token alone, without the cache, and picks the language whose
// token has the highest logit. enc_host must hold dec_d_model * T floats. If no table id lies in
// the vocabulary it still returns OK, with token -1 and an empty code, and the caller has to
// handle that.
transcribe_status detect_language(WhisperSession& s, const WhisperModel& model, const float* enc_host,
                                  int32_t T, int32_t& token, std::string& code) {
  token = -1;
  code.clear();
  const WhisperHParams& hp = model.hparams;
  if (!ensure_compute_ctx(s, 16 * kMiB)) return TRANSCRIBE_ERR_GGUF_LOAD;
  WhisperDecoderGraph g = build_decoder_graph(s.graph_ctx, model.weights, hp, 1, T, s.dec_use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, model) || !schedule_graph(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int32_t start = hp.decoder_start_token_id;
  ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
  ggml_backend_tensor_set(g.encoder_out, enc_host, 0,
                          static_cast<size_t>(hp.dec_d_model) * T * sizeof(float));
  // One token attends only to itself, so the mask is a single zero.
  if (g.causal_mask) {
    const float zero = 0.0f;
    ggml_backend_tensor_set(g.causal_mask, &zero, 0, sizeof zero);
  }
  use_compute_threads(s, GraphSize::window);  // it projects the whole encoder output
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS)
    return TRANSCRIBE_ERR_GGUF_LOAD;
  const int32_t V = hp.vocab_size;
  std::vector<float> logits(static_cast<size_t>(V));
  ggml_backend_tensor_get(g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
  float best = -std::numeric_limits<float>::infinity();
  int best_index = -1;
  for (size_t i = 0; i < model.language_token_ids.size(); ++i) {
    const int32_t id = model.language_token_ids[i];
    if (id < 0 || id >= V) continue;
    // The strict comparison keeps the earlier table entry on a tie and never selects a NaN logit.
    if (logits[static_cast<size_t>(id)] > best) {
      best = logits[static_cast<size_t>(id)];
      best_index = static_cast<int>(i);
    }
  }
  if (best_index < 0) return TRANSCRIBE_OK;
  token = model.language_token_ids[static_cast<size_t>(best_index)];
  // With a code table shorter than the id table the token is still returned, and the code stays
  // empty.
  if (static_cast<size_t>(best_index) < model.language_codes.size())
    code = model.language_codes[static_cast<size_t>(best_index)];
  return TRANSCRIBE_OK;
}

// Runs one recording from samples to results in the session. An abort between windows or during
// decoding publishes the windows finished so far, while other errors return without calling
// finish.
transcribe_status whisper_run(transcribe_session* session, const float* samples, int32_t n_samples,
                              const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The casts are unchecked: they rely on the session and model having been made by this
  // architecture's own slots.
  auto& s = static_cast<WhisperSession&>(*session);
  const auto& model = static_cast<const WhisperModel&>(*session->model);
  if (model.selection.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;

  debug_dump_init();
  // The counters cover a single run, so they start from zero here.
  s.perf = WhisperPerfCounters{};
  int32_t frames = 0;
  transcribe_status st = compute_run_mel(s, model, samples, n_samples, frames);
  if (st != TRANSCRIBE_OK) return st;

  LongFormRun run(s, model);
  if ((st = run.prepare(params)) != TRANSCRIBE_OK) return st;
  const int64_t total_ms = samples_to_ms(session, n_samples);
  int32_t seek = 0;
  // Ends because a successful window moves seek on by at least one frame; compute_run_mel has made
  // sure there is at least one.
  while (seek < frames) {
    if (abort_requested(s)) {
      run.finish();
      return TRANSCRIBE_ERR_ABORTED;
    }
    if ((st = run.window(seek, frames)) != TRANSCRIBE_OK) return st;
    // seek has already moved on, so this reports the audio finished, in milliseconds.
    report_progress(session, int64_t{seek} * 10, total_ms);
  }
  run.finish();
  return TRANSCRIBE_OK;
}
// Accepts a single pairing, the run kind with the whisper tag; the answer does not depend on the
// model.
bool whisper_ext_check(const transcribe_model* /*model*/, int32_t kind, uint32_t fourcc) {
  return kind == TRANSCRIBE_EXT_RUN && fourcc == TRANSCRIBE_EXT_WHISPER_RUN;
}

transcribe_status whisper_run_validate(transcribe_session* /*session*/, const transcribe_run_params* params) {
  // The same check as in prepare_request_tail, offered as a slot of its own so that a bad
  // extension can be refused without starting a run.
  return transcribe_ext_check(params ? params->ext : nullptr, TRANSCRIBE_EXT_WHISPER_RUN, kRunExtSize);
}

}  // namespace transcribe::whisper
