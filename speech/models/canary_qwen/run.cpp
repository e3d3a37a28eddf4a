/*
 * Transcribes one utterance: samples become mel frames, the encoder turns these into audio
 * embeddings, and the decoder reads them inside a chat prompt and picks tokens greedily. run
 * drives the stages in order, with the session carrying the mel, the embeddings, the key/value
 * cache and the scheduler from one to the next. Each stage builds its graph, allocates it, uploads
 * the inputs, computes, and copies the result to the host before the next begins. The encoder
 * stage creates the scheduler that prefill and the step loop then rely on.
 */
#include "speech/models/canary_qwen/run.h"
#include "speech/core/memory_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/causal_lm_batch.h"
#include "speech/core/causal_lm_graphs.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/host_copy.h"
#include "speech/core/log.h"
#include "speech/core/step_feed.h"
#include "speech/core/whole_text.h"
#include "speech/models/canary_qwen/decoder_graphs.h"
#include "speech/models/canary_qwen/encoder_graph.h"
#include "speech/models/canary_qwen/model.h"
#include "speech/models/canary_qwen/session.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kFamily = "canary_qwen";

// A graph may leave a tap null, and such a tap is skipped.
void dump_if(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(name, t, stage);
}

// Names the taps by layer index: with 32 layers the middle one is block 16 and the last is block
// 31. With a single layer all three names refer to block 0.
void dump_layer_taps(const char* prefix, const ggml_tensor* block0, const ggml_tensor* mid,
                     const ggml_tensor* last, int32_t n_layers, const char* stage_prefix) {
  char name[64];
  char stage[64];
  std::snprintf(name, sizeof name, "%s.block.0.out", prefix);
  std::snprintf(stage, sizeof stage, "%s.block0", stage_prefix);
  dump_if(name, block0, stage);
  std::snprintf(name, sizeof name, "%s.block.%d.out", prefix, n_layers / 2);
  std::snprintf(stage, sizeof stage, "%s.block_mid", stage_prefix);
  dump_if(name, mid, stage);
  std::snprintf(name, sizeof name, "%s.block.%d.out", prefix, n_layers - 1);
  std::snprintf(stage, sizeof stage, "%s.block_last", stage_prefix);
  dump_if(name, last, stage);
}

double ms(int64_t us) {
  return static_cast<double>(us) / 1000.0;
}

void log_step_graph_profile(ggml_cgraph* graph) {
  const int n = ggml_graph_n_nodes(graph);
  log_printf(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
  int counts[GGML_OP_COUNT] = {};
  for (int i = 0; i < n; ++i) {
    const int op = static_cast<int>(ggml_graph_node(graph, i)->op);
    if (op >= 0 && op < GGML_OP_COUNT) ++counts[op];
  }
  int lines = 0;
  // Lists at most 12 kinds of operation, in the order of ggml's enum and not by frequency, so
  // later kinds may be missing from the log.
  for (int op = 0; op < GGML_OP_COUNT && lines < 12; ++op) {
    if (counts[op] == 0) continue;
    log_printf(TRANSCRIBE_LOG_DEBUG, "[profile_decode]   op %-22s x %4d",
               ggml_op_name(static_cast<ggml_op>(op)), counts[op]);
    ++lines;
  }
}

// The three totals are sums over the steps, while `computes` keeps one entry per step for the
// percentiles. All of it is filled only when profiling is on.
struct StepTimes {
  int64_t input_us = 0;
  int64_t compute_us = 0;
  int64_t argmax_us = 0;
  std::vector<int64_t> computes;
};

void log_decode_profile(int32_t T_prompt, int32_t max_n_kv, int32_t steps, bool flash, int64_t prefill_us,
                        StepTimes& t) {
  log_printf(TRANSCRIBE_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt,
             max_n_kv, steps, flash ? 1 : 0);
  log_printf(TRANSCRIBE_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(prefill_us));
  log_printf(TRANSCRIBE_LOG_DEBUG,
             "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
             ms(t.input_us), ms(t.compute_us), ms(t.argmax_us));
  // When the prefill already chose the end token there are no steps, and the means below would
  // divide by zero.
  if (steps < 1 || t.computes.empty()) return;
  // Sorts the caller's vector in place, which is why the times come in by non-const reference.
  std::sort(t.computes.begin(), t.computes.end());
  const size_t last = t.computes.size() - 1;
  // Takes the entry at the rank rounded down, without interpolating. For 20 steps p90 is floor(0.9
  // * 19) = 17, the 18th smallest, and p99 is index 18, one short of the maximum.
  auto pct = [&](double p) {
    return ms(
        t.computes[std::min(last, static_cast<size_t>(std::floor(p * static_cast<double>(steps - 1))))]);
  };
  log_printf(TRANSCRIBE_LOG_DEBUG,
             "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
             ms(t.compute_us) / steps, pct(0.5), pct(0.9), pct(0.99), ms(t.computes.front()),
             ms(t.computes.back()));
  log_printf(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f",
             ms(t.input_us) / steps);
  log_printf(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f",
             ms(t.argmax_us) / steps);
}

// Prefill of the prompt; the first generated token in `first`.
transcribe_status prefill(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<int32_t>& prompt,
                          int32_t T_audio, bool perf, int64_t& prefill_us, int32_t& first) {
  const CanaryQwenHParams& hp = m.hparams;
  const int32_t T_prompt = static_cast<int32_t>(prompt.size());
  if (new_compute_ctx(s, 32) != TRANSCRIBE_OK)
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "canary_qwen run: prefill compute context allocation failed \xE2\x80\x94 out of memory.");
  // The two piece lengths tell the graph where the audio lies: with a prefix of 8 ids and 100
  // frames it covers positions 8 to 107.
  const CanaryQwenPrefillGraph g = build_prefill_graph(
      s.graph_ctx, m.weights, hp, s.kv, T_prompt, T_audio, static_cast<int32_t>(m.prompt_prefix.size()),
      static_cast<int32_t>(m.prompt_suffix.size()), s.decoder_use_flash, !debug_dump_enabled());
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Asked before allocating, so a graph that is too big ends in an error status instead of an
  // attempt to reserve the memory.
  if (!graph_fits_memory(s.sched, g.graph, "canary_qwen run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) return causal_lm::prefill_allocation_failed(kFamily, T_prompt);
  // Inputs can be written only now, since their tensors have no storage until the graph is
  // allocated.
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  // Reads as many bytes as the tensor holds, so s.audio must still contain the T_audio frames of
  // this same utterance.
  if (g.audio_in != nullptr) ggml_backend_tensor_set(g.audio_in, s.audio.data(), 0, ggml_nbytes(g.audio_in));
  causal_lm::upload_prefill_positions(g.positions, g.attn_mask, T_prompt);
  (void)perf;
  const int64_t t0 = ggml_time_us();
  const int status = compute_graph(s, g.graph);
  prefill_us = ggml_time_us() - t0;
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen run: prefill compute failed (%d)", status);
  // Set only after a successful compute: the cache now covers positions 0 to T_prompt - 1, and the
  // first step writes at T_prompt.
  s.kv.n_used = T_prompt;
  if (debug_dump_enabled()) {
    dump_if("dec.audio_injected", g.audio_injected, "decoder.audio_injected");
    dump_layer_taps("dec", g.block0_out, g.mid_out, g.last_out,
                    static_cast<int32_t>(m.weights.dec_layers.size()), "decoder");
    dump_if("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
    dump_if("dec.logits_raw.gen0", g.logits, "decoder.logits.gen0");
  }
  std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The index over all the logits is taken directly as a token id, so the graph must return a
  // single row, that of the last prompt position.
  first = host_argmax(logits);
  return TRANSCRIBE_OK;
}

// Greedy steps after the prefill until the end token or the budget; `truncated` when the
// budget or the cache ran out first.
transcribe_status decode_steps(CanaryQwenSession& s, const CanaryQwenModel& m, int32_t T_prompt,
                               int32_t capacity, bool perf, int64_t prefill_us, std::vector<int32_t>& tokens,
                               bool& truncated) {
  const int32_t eos = m.hparams.eos_id;
  // The capacity handed in is not yet limited by the context, whereas the cache was created with
  // that limit, so the smaller of the two counts.
  const int32_t max_n_kv = std::min(capacity, s.kv.n_ctx);
  if (new_compute_ctx(s, 16) != TRANSCRIBE_OK)
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "canary_qwen step: compute context allocation failed \xE2\x80\x94 out of memory.");
  // Built and allocated once for the full max_n_kv positions. Each step changes only the inputs,
  // which saves rebuilding a graph per token.
  const CanaryQwenStepGraph g =
      build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, max_n_kv, s.decoder_use_flash);
  // Runs ahead of the null check below and so needs its own test of the graph.
  if (perf && g.graph != nullptr) log_step_graph_profile(g.graph);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph)) return causal_lm::step_allocation_failed(kFamily);
  StepFeed feed(max_n_kv, T_prompt);
  StepTimes times;
  if (perf) times.computes.reserve(64);
  int32_t steps = 0;
  // The first token came from the prefill. If it is the end token, no step runs and the result is
  // not truncated.
  if (tokens.back() != eos) {
    // `p` is the position of the token being fed, not of the one being predicted; the prefill's
    // token goes in at T_prompt.
    for (int32_t p = T_prompt;; ++p) {
      // Tested before a step, so an end token arriving as the 256th token still counts as a
      // complete answer. The budget includes the prefill's token, which allows at most 255 steps.
      // The second limit is cache space: a prompt of 500 in a cache of 512 leaves 12 steps.
      if (tokens.size() > static_cast<size_t>(kGenerationReserve - 1) || steps == max_n_kv - T_prompt) {
        truncated = true;
        causal_lm::warn_truncated(kFamily, tokens.size());
        break;
      }
      const int64_t t0 = ggml_time_us();
      feed.feed(g, tokens.back(), p);
      const int64_t t1 = ggml_time_us();
      const int status = compute_step_graph(s, g.graph);
      if (status != GGML_STATUS_SUCCESS)
        return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen run: step compute failed (%d)", status);
      const int64_t t2 = ggml_time_us();
      // The graph computes the argmax itself, so the choice is read from there and the full logits
      // stay on the backend.
      const int32_t next = StepFeed::choice(g);
      // The end token is stored as well; decode_text later cuts the text at it.
      tokens.push_back(next);
      if (perf) {
        const int64_t t3 = ggml_time_us();
        times.input_us += t1 - t0;
        times.compute_us += t2 - t1;
        times.argmax_us += t3 - t2;
        times.computes.push_back(t2 - t1);
      }
      // `steps` has not been incremented yet, so 7 means the eighth step. Its logits are gen8
      // because gen0 belongs to the prefill.
      if (steps == 7 && debug_dump_enabled()) dump_if("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
      ++steps;
      if (next == eos) break;
    }
  }
  if (perf) log_decode_profile(T_prompt, max_n_kv, steps, s.decoder_use_flash, prefill_us, times);
  return TRANSCRIBE_OK;
}

}  // namespace

// Brings together the session's own limit and the model's. run uses the result both to check the
// prompt and to cap the cache, so the two cannot disagree.
int32_t effective_context(const CanaryQwenSession& session, const CanaryQwenHParams& hp) {
  return causal_lm::context_limit(session.n_ctx, hp.max_position_embeddings);
}

// Works only from the need, with the int32_t maximum as its limit. Keeping the cache within the
// context is the caller's part, as run does with std::min.
int32_t kv_capacity_for(int32_t need) {
  return causal_lm::doubled_positions(need, std::numeric_limits<int32_t>::max());
}

std::vector<int32_t> assemble_prompt(const CanaryQwenModel& model, int32_t T_audio) {
  std::vector<int32_t> ids = model.prompt_prefix;
  // One locator id per encoder frame reserves the positions that the audio embeddings take. The
  // clamp matters because a negative count would become a huge size_t.
  ids.insert(ids.end(), static_cast<size_t>(std::max(T_audio, 0)), model.hparams.audio_locator_id);
  ids.insert(ids.end(), model.prompt_suffix.begin(), model.prompt_suffix.end());
  return ids;
}

// Encodes one mel spectrogram and leaves the projected frames in `audio`, T_audio rows long, on
// the host. `single` turns on the error messages and debug dumps of a lone run; without it those
// failures are reported by status alone. `mel` must hold at least n_frames * num_mels values and
// may be longer.
transcribe_status encode_utterance(CanaryQwenSession& s, const CanaryQwenModel& m,
                                   const std::vector<float>& mel, int32_t n_frames, bool single,
                                   std::vector<float>& audio, int32_t& T_audio, int64_t& encode_us) {
  const CanaryQwenHParams& hp = m.hparams;
  // The frame count is tested first, so the casts to size_t see no negative value. This check also
  // covers the upload below, which reads as many bytes as the mel tensor holds.
  if (n_frames < 1 || mel.size() < static_cast<size_t>(n_frames) * static_cast<size_t>(hp.num_mels))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (new_compute_ctx(s, 32) != TRANSCRIBE_OK) {
    if (single) return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen run: ggml_init failed (encoder)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const CanaryQwenEncoderGraph g =
      build_encoder_graph(s.graph_ctx, m.weights, hp, n_frames, kConformerKvTypeAuto, s.encoder_use_flash,
                          m.backend_name.c_str());
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Must precede the memory check and the allocation, which both work through the scheduler.
  if (!ensure_scheduler(s, m)) {
    if (single) return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!graph_fits_memory(s.sched, g.graph, single ? "canary_qwen run" : "canary_qwen encode_one"))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) {
    if (single)
      return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                      "canary_qwen run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.mel, mel.data(), 0, ggml_nbytes(g.mel));
  const bool dumping = single && debug_dump_enabled();
  if (dumping) {
    const int64_t shape[2] = {hp.num_mels, n_frames};
    dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(n_frames) * hp.num_mels, shape, 2,
                  "frontend.mel.norm");
  }
  // The position input is absent when the encoder has no layers, as nothing would read it.
  if (g.pos_emb != nullptr) {
    // Recovers T from the 2T - 1 rows of the graph's own tensor: 249 rows give (249 + 1) / 2 =
    // 125. The table therefore matches the graph whatever frame count the subsampling produced.
    // Table and frequencies live in the session so their memory can be reused.
    rel_pos_table(s.pos_table, s.inv_freq, hp.enc_d_model, static_cast<int32_t>((g.pos_emb->ne[1] + 1) / 2));
    ggml_backend_tensor_set(g.pos_emb, s.pos_table.data(), 0, ggml_nbytes(g.pos_emb));
    if (dumping) dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
  }
  const int64_t t0 = ggml_time_us();
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    if (single)
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary_qwen run: encoder compute failed (%d)", status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Added rather than assigned, so a caller can total several utterances in one counter; a failed
  // compute adds nothing.
  encode_us += ggml_time_us() - t0;
  if (dumping) {
    dump_if("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    dump_layer_taps("enc", g.block0_out, g.mid_out, g.last_out,
                    static_cast<int32_t>(m.weights.enc_layers.size()), "encoder");
    dump_if("enc.final", g.final_out, "encoder.final");
    dump_if("perception.proj.out", g.output, "perception.proj.out");
  }
  // ne[1] is the number of frames and ne[0] their width. This count decides how many locator ids
  // the prompt gets, so it is taken from the output and not worked out again.
  T_audio = static_cast<int32_t>(g.output->ne[1]);
  audio.resize(static_cast<size_t>(g.output->ne[0]) * static_cast<size_t>(T_audio));
  ggml_backend_tensor_get(g.output, audio.data(), 0, audio.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

std::string decode_text(const CanaryQwenModel& model, std::vector<int32_t> ids) {
  return causal_lm::text_before_end(model.tokenizer, std::move(ids), model.hparams.eos_id);
}

// The run parameters are not read. The order of the stages is fixed by their data: the prompt
// length needs the frame count, the cache needs the prompt length, and the prefill needs both the
// cache and the encoded audio.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  auto* session_of_run =
      causal_lm::run_session<CanaryQwenSession, CanaryQwenModel>(session, samples, n_samples);
  if (session_of_run == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  CanaryQwenSession& s = *session_of_run;
  const auto& m = *static_cast<const CanaryQwenModel*>(s.model);
  const CanaryQwenHParams& hp = m.hparams;
  // Checked before the old results are cleared, so a run aborted at this point leaves them as they
  // were.
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  session_clear_results(&s);

  int64_t t0 = ggml_time_us();
  int bands = 0;
  int frames = 0;
  transcribe_status st =
      m.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, bands, frames, s.n_threads);
  if (st != TRANSCRIBE_OK)
    return log_fail(st, "canary_qwen run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
  s.frontend_us = ggml_time_us() - t0;

  int32_t T_audio = 0;
  TRANSCRIBE_TRY(encode_utterance(s, m, s.mel, frames, true, s.audio, T_audio, s.encode_us));
  const std::vector<int32_t> prompt = assemble_prompt(m, T_audio);
  const int32_t T_prompt = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx_eff = effective_context(s, hp);
  // Possible only after encoding, since the frame count sets the prompt's length, but done before
  // any cache is allocated for a prompt that does not fit.
  TRANSCRIBE_TRY(causal_lm::prompt_fits(kFamily, T_audio, T_prompt, kGenerationReserve, n_ctx_eff));
  // Asks for room for the prompt and the whole answer: a prompt of 500 needs 500 + 256 = 756
  // positions.
  const int32_t capacity = kv_capacity_for(T_prompt + kGenerationReserve);
  TRANSCRIBE_TRY(causal_lm::single_cache(s, m.selection.primary, std::min(capacity, n_ctx_eff),
                                         decoder_cache_dims(hp), kFamily));

  const int64_t decode_start = ggml_time_us();
  const bool perf = env_flag("TRANSCRIBE_PERF_DEBUG");
  int64_t prefill_us = 0;
  int32_t first = -1;
  TRANSCRIBE_TRY(prefill(s, m, prompt, T_audio, perf, prefill_us, first));
  // Starts with one element, which decode_steps depends on when it looks at the last token.
  std::vector<int32_t> tokens = {first};
  bool truncated = false;
  TRANSCRIBE_TRY(decode_steps(s, m, T_prompt, capacity, perf, prefill_us, tokens, truncated));
  if (truncated) s.truncated = true;
  const std::string text = decode_text(m, tokens);
  // Text is stored before the status is returned, so a truncated run still leaves its partial
  // transcript in the session along with the truncated flag.
  set_whole_audio_text(s, text, text, audio_end_ms(n_samples, hp.sample_rate));
  s.decode_us = ggml_time_us() - decode_start;
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
