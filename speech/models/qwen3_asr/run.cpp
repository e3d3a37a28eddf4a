// One utterance: the encoder pass, the chat prompt with the audio spliced over its
// placeholders, one prefill graph, then greedy steps on one reused step graph until the
// end token or the generation budget; the answer line gives the transcript and language.
#include "speech/models/qwen3_asr/run.h"
#include "speech/core/memory_bound.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_batch.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/gguf_load.h"
#include "speech/core/host_copy.h"
#include "speech/core/log.h"
#include "speech/core/step_feed.h"
#include "speech/core/whole_text.h"
#include "speech/models/qwen3_asr/decoder_graphs.h"
#include "speech/models/qwen3_asr/encoder.h"
#include "speech/models/qwen3_asr/model.h"
#include "speech/models/qwen3_asr/prompt.h"
#include "speech/models/qwen3_asr/session.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr const char* kFamily = "qwen3_asr";
// Passed to new_compute_ctx for the context in which the step graph is built.
constexpr size_t kStepContextMiB = 8;
// A macro rather than a constant, because only adjacent literals are joined into one string at
// compile time.
#define QWEN3_ASR_DASH "\xE2\x80\x94"

transcribe_status fail(transcribe_status status, const char* message) {
  // The message goes through "%s", so a percent sign in it is not read as a format.
  log_printf(TRANSCRIBE_LOG_ERROR, "%s", message);
  return status;
}

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

// Call it after the prefill graph has been computed, since it reads tensor contents. Optional
// tensors may be null and are skipped; logits needs no test because prefill has already refused a
// graph without it.
void dump_prefill(const QwenAsrPrefillGraph& g, int32_t n_layers) {
  if (!debug_dump_enabled()) return;
  if (g.token_emb != nullptr) dump_tensor("dec.token_emb", g.token_emb, "dec.token_emb");
  if (g.audio_injected != nullptr) dump_tensor("dec.audio_injected", g.audio_injected, "dec.audio_injected");
  if (g.block0_out != nullptr) dump_tensor("dec.block.0.out", g.block0_out, "dec.block.0");
  if (g.last_out != nullptr) {
    // Named after the real index of the last layer: with 28 layers the dump is dec.block.27.out.
    const std::string name = "dec.block." + std::to_string(n_layers - 1) + ".out";
    dump_tensor(name.c_str(), g.last_out, "dec.block.last");
  }
  if (g.out_before_head != nullptr)
    dump_tensor("dec.out_before_head", g.out_before_head, "dec.out_before_head");
  dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
}

// Phase times of one run in microseconds, for the perf breakdown.
struct RunTimings {
  EncodeTimings encode;
  // Not measured directly: run_one derives it by subtracting the two prefill times below from the
  // time since decoding began.
  int64_t prefill_build = 0;
  int64_t prefill_compute = 0;
  int64_t prefill_logits = 0;
  // Covers the step context, the graph build and its allocation, which happen once per run and
  // outside step_loop.
  int64_t step_setup = 0;
  int64_t step_loop = 0;
  // This and the next two are summed over all steps and are parts of step_loop, so log_breakdown
  // leaves them out of its sum.
  int64_t tensor_set = 0;
  int64_t compute = 0;
  int64_t tensor_get = 0;
};

void log_breakdown(const QwenAsrSession& s, const RunTimings& t, int32_t T_prompt, int32_t vocab,
                   int32_t generated) {
  // The first token comes from the prefill, so 5 generated tokens mean 4 steps and per = 0.25.
  // With a single token there are no steps; the step figures are then printed as zero and the
  // division is avoided.
  const int32_t steps = generated >= 2 ? generated - 1 : 0;
  const double per = steps > 0 ? 1.0 / steps : 0.0;
  const double loop = steps > 0 ? ms(t.step_loop) : 0.0;
  const double setup = steps > 0 ? ms(t.step_setup) : 0.0;
  const double set = steps > 0 ? ms(t.tensor_set) : 0.0;
  const double compute = steps > 0 ? ms(t.compute) : 0.0;
  const double get = steps > 0 ? ms(t.tensor_get) : 0.0;
  const double sum = ms(s.frontend_us) + ms(t.encode.build_us) + ms(s.encode_us) + ms(t.encode.d2h_us) +
                     ms(t.prefill_build) + ms(t.prefill_compute) + ms(t.prefill_logits) + ms(t.step_loop);
  // The arguments must follow the order of the format exactly. One step graph serves all steps, so
  // its whole setup is shown on the graph_build row, and the ctx_reset and sched_alloc rows get
  // constant zeros.
  log_printf(
      TRANSCRIBE_LOG_DEBUG,
      "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
      "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    "
      "%8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  (T_prompt=%d)\n  "
      "prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f ms  (%d steps, "
      "%.2f ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  (%.3f "
      "ms/step)\n    sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f ms/step)\n    "
      "compute      %8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  ---\n  sum        "
      "      %8.2f ms",
      ms(s.frontend_us), ms(t.encode.build_us), ms(s.encode_us), ms(t.encode.d2h_us),
      static_cast<int>(t.encode.d2h_floats), ms(t.prefill_build), ms(t.prefill_compute), T_prompt,
      ms(t.prefill_logits), vocab, loop, steps, loop * per, 0.0, 0.0, setup, setup * per, 0.0, 0.0, set,
      set * per, compute, compute * per, get, get * per, sum);
}

// The whole prompt in one graph; the first generated token from its last row.
transcribe_status prefill(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<int32_t>& prompt,
                          int32_t T_enc, int32_t prefix_len, RunTimings& t, int32_t& first) {
  const int32_t T = static_cast<int32_t>(prompt.size());
  uint32_t flags = s.decoder_use_flash ? kPrefillFlash : 0;
  // The last row is enough to choose the first token; other rows are requested only when tensors
  // are being dumped.
  if (!debug_dump_enabled()) flags |= kPrefillLastRowOnly;
  // The prompt is split into three parts for the builder: prefix, audio and suffix. For 100 audio
  // tokens without a hint, T is 115, the prefix 9 and the suffix 115 - 9 - 100 = 6.
  const QwenAsrPrefillGraph g = build_prefill_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T, T_enc,
                                                    prefix_len, T - prefix_len - T_enc, flags);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Checked before allocation, so a graph that is too large is reported as out of memory without
  // trying to allocate it.
  if (!graph_fits_memory(s.sched, g.graph, "qwen3_asr run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) return causal_lm::prefill_allocation_failed(kFamily, T);
  // Inputs can be written only now, because graph tensors have no backing memory until the graph
  // is allocated.
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  // Reads T_enc rows of output_dim floats from s.enc_out, so the encoder pass must have filled it
  // for this same utterance.
  ggml_backend_tensor_set(
      g.audio_in, s.enc_out.data(), 0,
      static_cast<size_t>(T_enc) * static_cast<size_t>(m.hparams.output_dim) * sizeof(float));
  causal_lm::upload_prefill_positions(g.positions, g.attn_mask, T);
  const int64_t t_compute = ggml_time_us();
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: prefill graph compute failed (%d)", status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  t.prefill_compute = ggml_time_us() - t_compute;
  // Set only after a successful compute: the cache now holds the prompt in positions 0 to T - 1,
  // and the steps continue at T.
  s.kv.n_used = T;
  dump_prefill(g, m.hparams.dec_n_layers);
  const int64_t t_logits = ggml_time_us();
  std::vector<float> logits(static_cast<size_t>(m.hparams.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  first = host_argmax(logits);
  t.prefill_logits = ggml_time_us() - t_logits;
  return TRANSCRIBE_OK;
}

// Greedy steps after the prefill's token until the end token, the budget or the window.
transcribe_status decode_steps(QwenAsrSession& s, const QwenAsrModel& m, int32_t T_prompt, int64_t need,
                               RunTimings& t, std::vector<int32_t>& tokens) {
  const int64_t t_setup = ggml_time_us();
  // Capped by the size of the cache itself, so the step graph cannot address positions that the
  // cache does not have.
  const int32_t n_kv = kv_window(need, s.kv.n_ctx);
  if (new_compute_ctx(s, kStepContextMiB) != TRANSCRIBE_OK)
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "qwen3_asr step: compute context allocation failed " QWEN3_ASR_DASH " out of memory.");
  const QwenAsrStepGraph g =
      build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, n_kv, s.decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph)) return causal_lm::step_allocation_failed(kFamily);
  t.step_setup = ggml_time_us() - t_setup;
  const int32_t eos = m.hparams.eos_id;
  // The prefill may already have chosen the end token. Then nothing is left to decode and
  // step_loop stays zero.
  if (tokens.back() == eos) return TRANSCRIBE_OK;
  const int64_t t_loop = ggml_time_us();
  StepFeed feed(n_kv, T_prompt);
  // The loop stops on p != end, so end must not lie below the starting position. If the window
  // were smaller than the prompt, the maximum makes the loop run zero times instead of missing its
  // end.
  const int32_t end = std::max(n_kv, T_prompt);
  // The prefill's token counts against the budget, so with a budget of 256 at most 255 steps run.
  // p is the position of the token being fed, which is the last one chosen.
  for (int32_t p = T_prompt; static_cast<int32_t>(tokens.size()) < kGenerationBudget && p != end; ++p) {
    const int64_t t_set = ggml_time_us();
    // Feeds the newest token at p; the step then yields its successor. The last token chosen is
    // therefore never fed back.
    feed.feed(g, tokens.back(), p);
    // One time stamp closes the upload phase and opens the compute phase, so the phases join
    // without gaps.
    const int64_t t_compute = ggml_time_us();
    t.tensor_set += t_compute - t_set;
    const int status = compute_step_graph(s, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: graph compute failed (%d)", status);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t t_get = ggml_time_us();
    t.compute += t_get - t_compute;
    const int32_t next = StepFeed::choice(g);
    t.tensor_get += ggml_time_us() - t_get;
    tokens.push_back(next);
    s.kv.n_used = p + 1;
    if (next == eos) break;
  }
  t.step_loop = ggml_time_us() - t_loop;
  return TRANSCRIBE_OK;
}

transcribe_status run_one(QwenAsrSession& s, const QwenAsrModel& m, const float* samples, int32_t n_samples,
                          const transcribe_run_params* params) {
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  const QwenAsrHParams& hp = m.hparams;
  const bool forced = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  std::vector<int32_t> hint;
  // Done before the encoder pass, so an unsupported language fails without paying for the audio. A
  // null or empty language means the model detects it.
  if (forced) TRANSCRIBE_TRY(build_language_hint(m.tokenizer, params->language, hint));

  RunTimings t;
  int32_t T_enc = 0;
  TRANSCRIBE_TRY(encode_one(s, m, samples, n_samples, T_enc, t.encode));
  const int64_t t_decode = ggml_time_us();

  std::vector<int32_t> prompt;
  std::vector<int64_t> placeholders;
  build_prompt(hp, m.chat, T_enc, forced ? &hint : nullptr, prompt, placeholders);
  const int32_t T_prompt = static_cast<int32_t>(prompt.size());
  // The number of tokens ahead of the audio, which is the index of the first placeholder, or 0
  // when there are no audio rows.
  const int32_t prefix_len = placeholders.empty() ? 0 : static_cast<int32_t>(placeholders.front());
  const int32_t L = causal_lm::context_limit(s.n_ctx, m.hparams.max_position_embeddings);
  TRANSCRIBE_TRY(causal_lm::prompt_fits(kFamily, T_enc, T_prompt, kGenerationBudget, L));
  // Reserves the full generation budget behind the prompt. A prompt of 115 tokens needs 371
  // positions, which gives a window of 1024 unless L is smaller.
  const int64_t need = static_cast<int64_t>(T_prompt) + kGenerationBudget;
  TRANSCRIBE_TRY(causal_lm::single_cache(s, m.selection.primary, kv_window(need, L),
                                         decoder_cache_dims(m.hparams), kFamily));
  int32_t first = 0;
  TRANSCRIBE_TRY(prefill(s, m, prompt, T_enc, prefix_len, t, first));
  // What remains is the prompt, cache, graph, allocation and uploads. If 120 ms have passed, with
  // 100 in compute and 2 in logits, the build gets 18.
  t.prefill_build = ggml_time_us() - t_decode - t.prefill_compute - t.prefill_logits;
  std::vector<int32_t> tokens{first};
  TRANSCRIBE_TRY(decode_steps(s, m, T_prompt, need, t, tokens));

  // Taken before the end token is removed, so the step count in the breakdown includes the step
  // that produced it.
  const int32_t generated = static_cast<int32_t>(tokens.size());
  // tokens holds at least the prefill's token, so back() is valid. Any other last token means that
  // the budget or the window ended decoding; the end token itself is dropped so that it does not
  // reach the text.
  if (tokens.back() != hp.eos_id) {
    s.truncated = true;
    causal_lm::warn_truncated(kFamily, tokens.size());
  } else {
    tokens.pop_back();
  }
  std::string raw_text = m.tokenizer.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  // A forced prompt already ends in <asr_text>, so the answer is normally the bare transcript and
  // no language is looked for.
  AnswerLine answer = read_answer(raw_text, !forced);
  s.decode_us = ggml_time_us() - t_decode;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) log_breakdown(s, t, T_prompt, hp.vocab_size, generated);

  // The answer owns its own strings, so raw_text can be moved from here.
  set_whole_audio_text(s, std::move(raw_text), std::move(answer.transcript),
                       audio_end_ms(n_samples, hp.sample_rate));
  s.language = std::move(answer.language);
  // The text and language are stored in either case; a truncated run reports its status along with
  // the partial result.
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

// Used twice with the same need, by run_one to size the cache and by decode_steps to size the step
// graph. A need of 1156 gives 2048, or the cap if that is lower.
int32_t kv_window(int64_t need, int32_t cap) {
  return causal_lm::doubled_positions(need, cap);
}

// The shared wrapper supplies the typed session and model; run_one does the work for the
// utterance.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  return causal_lm::run_on_host_buffers<QwenAsrSession, QwenAsrModel>(
      session, samples, n_samples, kFamily,
      [&](QwenAsrSession& s, const QwenAsrModel& m) { return run_one(s, m, samples, n_samples, params); });
}

}  // namespace transcribe::qwen3_asr
