/*
 * Transcribes one recording from samples to stored results. run encodes the audio, builds a prompt
 * with one slot per embedding, prefills the session's key-value cache with it and then decodes
 * greedily, one token at a time. The prefill must come first: it fills the cache the steps read
 * and supplies the logits for the first token. Lengths are settled before any decoder work, from
 * context limit to generation cap to cache capacity to step window. With TRANSCRIBE_PERF_DEBUG
 * set, a scheduler callback also times single graph nodes.
 */
#include "speech/models/moss/run.h"
#include "speech/core/memory_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm_batch.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/gguf_load.h"
#include "speech/core/host_copy.h"
#include "speech/core/log.h"
#include "speech/core/step_feed.h"
#include "speech/models/moss/decoder_graphs.h"
#include "speech/models/moss/encoder.h"
#include "speech/models/moss/model.h"
#include "speech/models/moss/session.h"
#include "speech/models/moss/transcript.h"

namespace transcribe::moss {
namespace {

// run fills prefill_us; decode_steps fills the rest, and only when profiling is on. steps equals
// the size of computes, which the percentile code relies on.
struct StepProfile {
  int64_t prefill_us = 0;
  int32_t steps = 0;
  int64_t input_us = 0;
  int64_t argmax_us = 0;
  std::vector<int64_t> computes;
};

void dump_if(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

// Makes the session's cache ready for at least the prompt and the capped output; it must run
// before either prefill, since the graphs are built against s.kv.
transcribe_status prepare_kv(MossSession& s, const MossModel& m, int32_t capacity) {
  const MossHParams& hp = m.hparams;
  if (!causal_lm::reuse_single_cache(s, m.selection.primary, capacity, decoder_cache_dims(hp))) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", capacity);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

// Runs the whole prompt as one graph. last_only is passed as the inverse of dumping, so a dump run
// asks for a different graph than a normal one.
transcribe_status prefill_single(MossSession& s, const MossModel& m, const std::vector<int32_t>& tokens,
                                 const std::vector<float>& audio_dense, const std::vector<float>& keep_mask,
                                 bool dumping, std::vector<float>& logits) {
  const int32_t T = static_cast<int32_t>(tokens.size());
  TRANSCRIBE_TRY(new_graph_context(s, 16));
  const MossPrefillGraph g =
      build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T, s.decoder_use_flash, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The memory estimate comes before allocation, so an oversized prompt ends in a status and not
  // in a failed allocation.
  if (!graph_fits_memory(s.sched, g.graph, "moss run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.input_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_dense, audio_dense.data(), 0, audio_dense.size() * sizeof(float));
  ggml_backend_tensor_set(g.keep_mask, keep_mask.data(), 0, keep_mask.size() * sizeof(float));
  causal_lm::upload_prefill_positions(g.positions, g.attn_mask, T);
  if (compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss run: prefill compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dumping) {
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%d.out", m.hparams.dec_n_layers - 1);
    dump_if("dec.token_emb", g.token_emb, "dec.token_emb");
    dump_if("dec.audio_injected", g.audio_injected, "dec.audio_injected");
    dump_if("dec.block.0.out", g.first_block, "dec.block.0");
    dump_if(name, g.last_block, "dec.block.last");
    dump_if("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    dump_if("dec.logits_raw", g.logits, "dec.logits_raw");
  }
  // The host vector takes its size from the graph's tensor; run then picks the first token from
  // it.
  logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Greedy steps after the prefill's first token, until the end token, the cap or the window.
transcribe_status decode_steps(MossSession& s, const MossModel& m, int32_t T_prompt, int32_t G, int32_t n_kv,
                               bool dumping, bool perf, std::vector<int32_t>& tokens, bool& truncated,
                               StepProfile& profile) {
  const int32_t eos = m.hparams.eos_id;
  TRANSCRIBE_TRY(new_graph_context(s, 8));
  // One graph serves all steps: the window n_kv is fixed, and only the fed token and position
  // change, so nothing is rebuilt or allocated inside the loop.
  const MossStepGraph g =
      build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, n_kv, s.decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  StepFeed feed(n_kv, T_prompt);
  // tokens must already hold the prefill's choice. If that is the end token, no step runs and
  // nothing counts as truncated.
  if (tokens.back() == eos) return TRANSCRIBE_OK;
  for (int32_t p = T_prompt;; ++p) {
    // G counts the prefill's token too. With T_prompt = 100 and G = 3, steps run at positions 100
    // and 101, and at 102 the three tokens reach the cap. The second test stops before a position
    // outside the window; the max makes it hit at once if the window were smaller than the prompt,
    // since p starts at T_prompt and would never equal a smaller n_kv.
    if (static_cast<int32_t>(tokens.size()) >= G || p == std::max(n_kv, T_prompt)) {
      truncated = true;
      log_printf(TRANSCRIBE_LOG_WARN, "moss run: output truncated at %d tokens",
                 static_cast<int>(tokens.size()));
      return TRANSCRIBE_OK;
    }
    const int64_t t0 = ggml_time_us();
    // Feeds the newest token at position p, which is the next one after the prompt and the tokens
    // already processed.
    feed.feed(g, tokens.back(), p);
    const int64_t t1 = ggml_time_us();
    if (compute_step_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moss step: graph compute failed");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t t2 = ggml_time_us();
    // The new token is not yet appended, so a size of 8 means these logits choose the token with
    // zero-based index 8.
    if (dumping && tokens.size() == 8) dump_if("dec.logits_raw.gen8", g.logits, "dec.logits_raw.gen");
    const int32_t next = StepFeed::choice(g);
    tokens.push_back(next);
    if (perf) {
      profile.input_us += t1 - t0;
      profile.computes.push_back(t2 - t1);
      profile.argmax_us += ggml_time_us() - t2;
      ++profile.steps;
    }
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // Tested before the cap is looked at again, so an end token that arrives as the G-th token
    // finishes normally, without the truncated flag.
    if (next == eos) return TRANSCRIBE_OK;
  }
}

void log_run_profile(const MossSession& s, const StepProfile& p, int32_t T_prompt, int32_t T_enc) {
  log_printf(
      TRANSCRIBE_LOG_DEBUG,
      "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
      "encoder_use_flash=%d)",
      s.frontend_us / 1000.0, s.encode_us / 1000.0, s.decode_us / 1000.0, s.decoder_use_flash ? 1 : 0,
      s.encoder_use_flash ? 1 : 0);
  log_printf(TRANSCRIBE_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
             p.prefill_us / 1000.0, p.steps, T_prompt, T_enc);
  // Avoids dividing by zero steps and reading the last element of an empty list.
  if (p.steps < 1) return;
  std::vector<int64_t> sorted = p.computes;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  // Takes an actual sample at the rounded-down rank, with no interpolation: for 11 steps, p50 is
  // index 5 and p90 index 9, while p99 gives floor(9.9) = 9 as well.
  auto pct = [&](double q) {
    return sorted[std::min(n - 1, static_cast<size_t>(std::floor((p.steps - 1) * q)))] / 1000.0;
  };
  int64_t total = 0;
  for (int64_t v : sorted) total += v;
  log_printf(
      TRANSCRIBE_LOG_DEBUG,
      "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
      total / 1000.0, total / 1000.0 / p.steps, pct(0.5), pct(0.9), pct(0.99), sorted.back() / 1000.0);
  log_printf(
      TRANSCRIBE_LOG_DEBUG,
      "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)",
      p.input_us / 1000.0, p.input_us / 1000.0 / p.steps, p.argmax_us / 1000.0,
      p.argmax_us / 1000.0 / p.steps);
}

}  // namespace

int32_t context_limit(int32_t session_n_ctx, const MossHParams& hp) {
  return causal_lm::context_limit(session_n_ctx, hp.max_position_embeddings);
}

// Short audio gets a flat 256 tokens, longer audio two tokens per embedding plus 128. The two meet
// at the border: 64 * 2 + 128 = 256, and 65 gives 258. The result never exceeds what the context
// leaves after the prompt: with T_enc = 375, limit 4096 and a 400-token prompt, the cap is
// min(878, 3696) = 878.
int32_t generation_cap(int32_t T_enc, int32_t T_prompt, int32_t limit) {
  const int64_t cap = T_enc <= 64 ? 256 : 2 * static_cast<int64_t>(T_enc) + 128;
  return static_cast<int32_t>(std::min<int64_t>(cap, static_cast<int64_t>(limit) - T_prompt));
}

int32_t step_window(int32_t need, int32_t cap) {
  return causal_lm::doubled_positions(need, cap);
}

// The scheduler calls this twice per node: with ask set, before it computes, and again once the
// result is there. Answering true to the first call makes it compute and synchronise node by node,
// so profiled runs are slower than normal ones; answering true to the second lets the graph
// continue.
bool profile_eval_callback(ggml_tensor* t, bool ask, void* user_data) {
  auto* p = static_cast<MossOpProfile*>(user_data);
  if (ask) {
    p->node_start_us = ggml_time_us();
    return true;
  }
  const int op = static_cast<int>(t->op);
  // Operation numbers above 100 are left out of the sums.
  if (op >= 0 && op <= 100) {
    p->ms[op] += static_cast<double>(ggml_time_us() - p->node_start_us) / 1000.0;
    ++p->count[op];
  }
  return true;
}

void print_op_profile(const char* label, const MossOpProfile& p) {
  double total = 0;
  for (double v : p.ms) total += v;
  log_printf(TRANSCRIBE_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", label, total);
  std::vector<int> order;
  for (int op = 0; op <= 100; ++op) order.push_back(op);
  // The stable sort keeps operations with equal times in the order of their numbers.
  std::stable_sort(order.begin(), order.end(), [&p](int a, int b) { return p.ms[a] > p.ms[b]; });
  for (int op : order) {
    // The order is descending, so the first entry without time ends the list.
    if (p.ms[op] <= 0.0) break;
    // ggml_op_name looks the name up in a table of GGML_OP_COUNT entries, so larger numbers get a
    // placeholder.
    const char* name = op < GGML_OP_COUNT ? ggml_op_name(static_cast<ggml_op>(op)) : "?";
    log_printf(TRANSCRIBE_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", name, p.ms[op],
               total > 0 ? 100.0 * p.ms[op] / total : 0.0, p.count[op]);
  }
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n,
                      const transcribe_run_params* params) {
  auto* session_of_run = causal_lm::run_session<MossSession, MossModel>(session, samples, n);
  if (session_of_run == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  MossSession& s = *session_of_run;
  const auto& m = *static_cast<const MossModel*>(s.model);
  const MossHParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  const bool dumping = debug_dump_enabled();
  const bool perf = env_flag("TRANSCRIBE_PERF_DEBUG");
  MossOpProfile enc_profile;
  MossOpProfile dec_profile;
  if (perf) {
    // The scheduler has to exist before a callback can be attached to it; encode would otherwise
    // be the first to create it.
    TRANSCRIBE_TRY(ensure_scheduler(s, m));
    ggml_backend_sched_set_eval_callback(s.sched, profile_eval_callback, &enc_profile);
  }
  // Detaches the callback on every way out, including the early returns. It is declared after the
  // two profiles and therefore destroyed before them, so the scheduler never keeps a pointer to a
  // profile that is gone.
  struct CallbackReset {
    MossSession& s;
    bool on;
    ~CallbackReset() {
      if (on && s.sched != nullptr) ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
    }
  } reset{s, perf};

  int32_t T_enc = 0;
  TRANSCRIBE_TRY(encode(s, m, samples, n, true, s.embeddings, T_enc, s.frontend_us, s.encode_us));
  const int64_t decode_start = ggml_time_us();
  // From here on, node times go to the decoder's profile.
  if (perf) ggml_backend_sched_set_eval_callback(s.sched, profile_eval_callback, &dec_profile);

  std::vector<int32_t> tokens;
  std::vector<int32_t> positions;
  build_prompt(hp, T_enc, tokens, positions);
  // fill_audio_inputs pairs the k-th position with the k-th embedding row, so the counts must
  // match exactly.
  if (static_cast<int32_t>(positions.size()) != T_enc) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss run: audio_positions(%zu) != T_enc(%d)", positions.size(), T_enc);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t T_prompt = static_cast<int32_t>(tokens.size());
  const int32_t L = context_limit(s.n_ctx, hp);
  // Refuses the input before any cache is allocated. Passing this test also guarantees that
  // generation_cap has at least kGenerationReserve positions left below the limit.
  if (static_cast<int64_t>(T_prompt) + kGenerationReserve > L) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "moss run: input too long \xE2\x80\x94 %d prompt + %d generation exceed the %d-token context.",
               T_prompt, kGenerationReserve, L);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  const int32_t G = generation_cap(T_enc, T_prompt, L);
  // T_prompt + G cannot exceed L, because generation_cap already subtracted the prompt from the
  // limit.
  const int32_t capacity = causal_lm::kv_grow_size(T_prompt + G, L);
  TRANSCRIBE_TRY(prepare_kv(s, m, capacity));
  std::vector<float> audio_dense;
  std::vector<float> keep_mask;
  fill_audio_inputs(hp.hidden_size, T_prompt, s.embeddings, positions, audio_dense, keep_mask);
  const int32_t chunk = causal_lm::prefill_chunk_size();
  std::vector<float> logits;
  StepProfile profile;
  const int64_t prefill_start = ggml_time_us();
  // A prompt of exactly chunk tokens still takes the single-graph path, the one that can dump
  // hidden states.
  if (T_prompt > chunk) {
    if (dumping)
      log_printf(TRANSCRIBE_LOG_WARN,
                 "moss run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw "
                 "is dumped "
                 "(per-chunk hidden states have no single-shot counterpart)",
                 T_prompt, chunk);
    TRANSCRIBE_TRY(prefill_chunked(s, m, tokens, audio_dense, keep_mask, chunk, logits));
  } else {
    TRANSCRIBE_TRY(prefill_single(s, m, tokens, audio_dense, keep_mask, dumping, logits));
  }
  profile.prefill_us = ggml_time_us() - prefill_start;
  // The first token is chosen on the host from the prefill's logits; the step graph makes the
  // later choices itself.
  std::vector<int32_t> generated = {host_argmax(logits)};
  bool truncated = false;
  const int32_t n_kv = step_window(T_prompt + G, capacity);
  TRANSCRIBE_TRY(decode_steps(s, m, T_prompt, G, n_kv, dumping, perf, generated, truncated, profile));
  const std::string text = causal_lm::text_before_end(m.tokenizer, std::move(generated), hp.eos_id);
  s.decode_us = ggml_time_us() - decode_start;
  if (perf) {
    ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
    log_run_profile(s, profile, T_prompt, T_enc);
    print_op_profile("ENCODE", enc_profile);
    print_op_profile("DECODE", dec_profile);
  }
  // The product is taken in 64 bits: 160000 samples at 16 kHz give 10000 ms, but a 32-bit product
  // would overflow beyond 2147483 samples, about 134 seconds.
  const int64_t duration = hp.sample_rate > 0 ? static_cast<int64_t>(n) * 1000 / hp.sample_rate : 0;
  store_transcript(s, make_results(params, text, duration));
  if (truncated) s.truncated = true;
  // The transcript is stored before this status is returned, so a truncated run still leaves its
  // partial text in the session.
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
