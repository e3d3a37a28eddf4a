/*
 * Transcribes one utterance: features, encoder, adaptor, prompt, prefill, then greedy steps of one
 * token each. The graphs take turns in the session's single compute context, so each one's results
 * are copied to host memory or left in the key/value cache before the next reset. Audio rows
 * travel from encode_utterance to prefill in s.audio, and the prompt's state travels from prefill
 * to decode_steps in s.kv, which fixes the order of the calls. A failing stage returns its status
 * at once, but hitting a decode limit still delivers the text produced so far.
 */
#include "speech/models/funasr_nano/run.h"
#include "speech/core/memory_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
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
#include "speech/core/gguf_load.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/host_copy.h"
#include "speech/core/log.h"
#include "speech/core/step_feed.h"
#include "speech/core/whole_text.h"
#include "speech/models/funasr_nano/decoder_graphs.h"
#include "speech/models/funasr_nano/encoder_graph.h"
#include "speech/models/funasr_nano/model.h"
#include "speech/models/funasr_nano/prompt.h"
#include "speech/models/funasr_nano/session.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kFamily = "funasr_nano";

// Quiet in the batched run: its utterances fail one by one with status 1.
transcribe_status fail_if(bool single, transcribe_status status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
transcribe_status fail_if(bool single, transcribe_status status, const char* format, ...) {
  if (!single) return status;
  va_list args;
  va_start(args, format);
  log_fail_v(status, format, args);
  va_end(args);
  return status;
}

// Null taps are skipped, so the dump lists below can name tensors that a graph did not create.
void dump_if(const ggml_tensor* t, const char* stage) {
  if (t != nullptr) dump_tensor(ggml_get_name(t), t, stage);
}

// Call it after the compute and before the next reset_compute_context, which frees the context
// these tensors belong to.
void dump_encoder_taps(const FunAsrNanoEncoderGraph& g) {
  dump_if(g.embed_out, "encoder.embed.pos_added");
  dump_if(g.encoders0_out, "encoder.encoders0.0");
  dump_if(g.encoders_first, "encoder.encoders.0");
  dump_if(g.encoders_mid, "encoder.encoders.mid");
  dump_if(g.encoders_last, "encoder.encoders.last");
  dump_if(g.after_norm_out, "encoder.after_norm");
  dump_if(g.tp_first, "encoder.tp_encoders.0");
  dump_if(g.tp_mid, "encoder.tp_encoders.mid");
  dump_if(g.tp_last, "encoder.tp_encoders.last");
  dump_if(g.output, "encoder.tp_norm");
}

void dump_adaptor_taps(const FunAsrNanoAdaptorGraph& g) {
  dump_if(g.linear1_out, "adaptor.linear1");
  dump_if(g.linear2_out, "adaptor.linear2");
  dump_if(g.block0_out, "adaptor.blocks.0");
  dump_if(g.output, "adaptor.out");
}

void dump_prefill_taps(const FunAsrNanoPrefillGraph& g) {
  dump_if(g.token_emb, "dec.token_emb");
  dump_if(g.audio_injected, "dec.audio_injected");
  dump_if(g.block0_out, "dec.block.0");
  dump_if(g.last_out, "dec.block.last");
  dump_if(g.out_before_head, "dec.out_before_head");
  dump_if(g.logits, "decoder.logits.prefill");
}

// Prefill of the prompt; the first generated token in `first`.
transcribe_status prefill(FunAsrNanoSession& s, const FunAsrNanoModel& m, const std::vector<int32_t>& prompt,
                          int32_t T_audio, int32_t prefix_len, int32_t& first) {
  const FunAsrNanoHParams& hp = m.hparams;
  const int32_t T_prompt = static_cast<int32_t>(prompt.size());
  TRANSCRIBE_TRY(reset_compute_context(s, 16));
  PrefillOptions options;
  options.flash = s.decoder_use_flash;
  options.last_row_only = !debug_dump_enabled();
  // The third length is what remains for the suffix: a prompt of 38 ids with a prefix of 20 and 13
  // audio positions leaves 5.
  const FunAsrNanoPrefillGraph g = build_prefill_graph(s.graph_ctx, m.weights, hp, s.kv, T_prompt, T_audio,
                                                       prefix_len, T_prompt - prefix_len - T_audio, options);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // s.sched is already there because encode_utterance ran ensure_scheduler; prefill does not
  // create one itself.
  if (!graph_fits_memory(s.sched, g.graph, "funasr_nano run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) return causal_lm::prefill_allocation_failed(kFamily, T_prompt);
  // Inputs can be written only now, since allocate_graph is what gives the graph's tensors their
  // backend memory.
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  // The byte count comes from the tensor and not from s.audio, which holds T_lfr rows. With the
  // low frame rate the graph is built for fewer audio positions, so only the leading rows are
  // copied.
  if (g.audio_in != nullptr) ggml_backend_tensor_set(g.audio_in, s.audio.data(), 0, ggml_nbytes(g.audio_in));
  causal_lm::upload_prefill_positions(g.positions, g.attn_mask, T_prompt);
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano run: prefill graph compute failed (%d)", status);
  // Recorded only after a successful compute, so a failed prefill is never counted as cached
  // positions. The first step then writes at position T_prompt.
  s.kv.n_used = T_prompt;
  s.kv.head = T_prompt;
  if (debug_dump_enabled()) dump_prefill_taps(g);
  std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  first = host_argmax(logits);
  return TRANSCRIBE_OK;
}

// Greedy steps after the prefill until end-of-stream, the token budget or the cache's end;
// `truncated` when one of the limits came first.
transcribe_status decode_steps(FunAsrNanoSession& s, const FunAsrNanoModel& m, int32_t T_prompt, int32_t need,
                               std::vector<int32_t>& tokens, bool& truncated) {
  const int32_t eos = m.hparams.eos_id;
  // The steps work on enough positions for need, not on the whole cache: a need of 700 gives 1024
  // even when the cache has 2048. The minimum matters when run had to clip the cache to the
  // context limit.
  const int32_t n_kv = std::min(kv_capacity_for(need), s.kv.n_ctx);
  // Drops the prefill graph; its logits have been copied out and its keys and values stay in s.kv.
  TRANSCRIBE_TRY(reset_compute_context(s, 8));
  // Built once and computed again for each token; only the fed inputs change between steps.
  const FunAsrNanoStepGraph g =
      build_step_graph(s.graph_ctx, m.weights, m.hparams, s.kv, n_kv, s.decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph)) return causal_lm::step_allocation_failed(kFamily);
  StepFeed feed(n_kv, T_prompt);
  int32_t steps = 0;
  // tokens must arrive with the prefill's token in it, or back() would read an empty vector. If
  // that token is already end-of-stream, no step runs and nothing counts as truncated.
  for (int32_t p = T_prompt; tokens.back() != eos; ++p) {
    // The first limit counts the prefill's token too; the second stops when the cache window is
    // full. With T_prompt 100 and n_kv 1024, 924 steps fill positions 100 to 1023, and one more
    // would write past the end. As the loop condition is tested first, an end-of-stream token that
    // arrives exactly at a limit is still a normal finish.
    if (tokens.size() >= static_cast<size_t>(kGenerationReserve) || steps == n_kv - T_prompt) {
      truncated = true;
      causal_lm::warn_truncated(kFamily, tokens.size());
      break;
    }
    feed.feed(g, tokens.back(), p);
    const int status = compute_step_graph(s, g.graph);
    if (status != GGML_STATUS_SUCCESS)
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "funasr_nano run: step graph compute failed (%d)", status);
    // End-of-stream is stored like any other token, which ends the loop; decode_text removes it
    // later.
    tokens.push_back(StepFeed::choice(g));
    ++steps;
    if (steps == 8 && debug_dump_enabled())
      dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
  }
  return TRANSCRIBE_OK;
}

}  // namespace

int32_t context_cap(const FunAsrNanoSession& session, const FunAsrNanoHParams& hp) {
  return causal_lm::context_limit(session.n_ctx, hp.max_position_embeddings);
}

int32_t kv_capacity_for(int32_t need) {
  // No ceiling is applied here, so callers clip the result themselves. A need of 1500 gives 2048,
  // and with a context limit of 1800 run makes a cache of 1800.
  return causal_lm::doubled_positions(need, std::numeric_limits<int32_t>::max());
}

transcribe_status encode_utterance(FunAsrNanoSession& s, const FunAsrNanoModel& m,
                                   const std::vector<float>& features, int32_t T_lfr, bool single,
                                   std::vector<float>& audio, int64_t& encode_us) {
  const FunAsrNanoHParams& hp = m.hparams;
  const transcribe_status quiet = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Guards the upload below, which reads the full tensor size from features. Both factors are
  // widened before the multiplication so that the product cannot overflow 32 bits.
  if (T_lfr < 1 || features.size() < static_cast<size_t>(T_lfr) * static_cast<size_t>(hp.enc_d_input))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (reset_compute_context(s, 32) != TRANSCRIBE_OK)
    return fail_if(single, single ? TRANSCRIBE_ERR_GGUF_LOAD : quiet,
                   "funasr_nano run: ggml_init for compute_ctx failed");
  const FunAsrNanoEncoderGraph eg = build_encoder_graph(s.graph_ctx, m.weights, hp, T_lfr);
  if (eg.graph == nullptr || eg.output == nullptr) return single ? TRANSCRIBE_ERR_GGUF_LOAD : quiet;
  // Made on the first utterance and kept; the adaptor, prefill and step graphs all rely on it.
  if (!ensure_scheduler(s, m))
    return fail_if(single, single ? TRANSCRIBE_ERR_GGUF_LOAD : quiet,
                   "funasr_nano run: ggml_backend_sched_new failed");
  if (!graph_fits_memory(s.sched, eg.graph, single ? "funasr_nano run" : "funasr_nano encode_one"))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, eg.graph))
    return fail_if(single, single ? TRANSCRIBE_ERR_OUT_OF_MEMORY : quiet,
                   "funasr_nano run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
  ggml_backend_tensor_set(eg.features, features.data(), 0, ggml_nbytes(eg.features));
  // One row per frame, as wide as the features, so the table is filled anew for each utterance's
  // length.
  sinusoidal_pos_table(s.pos_table, hp.enc_d_input, T_lfr);
  ggml_backend_tensor_set(eg.pos, s.pos_table.data(), 0, ggml_nbytes(eg.pos));
  int64_t t0 = ggml_time_us();
  int status = compute_graph(s, eg.graph);
  if (status != GGML_STATUS_SUCCESS)
    return fail_if(single, single ? TRANSCRIBE_ERR_GGUF_LOAD : quiet,
                   "funasr_nano run: encoder graph compute failed (%d)", status);
  // Added and not assigned, because the batched run sums over its utterances in one counter.
  // Uploads and graph building stay outside the measured time.
  encode_us += ggml_time_us() - t0;
  const bool dumping = single && debug_dump_enabled();
  if (dumping) dump_encoder_taps(eg);
  s.encoded.resize(static_cast<size_t>(T_lfr) * static_cast<size_t>(hp.enc_d_model));
  // The encoder output must reach host memory here: the reset below frees the graph's context, and
  // the adaptor graph takes the rows back in as its own input.
  ggml_backend_tensor_get(eg.output, s.encoded.data(), 0, s.encoded.size() * sizeof(float));

  if (reset_compute_context(s, 8) != TRANSCRIBE_OK)
    return fail_if(single, single ? TRANSCRIBE_ERR_GGUF_LOAD : quiet,
                   "funasr_nano run: ggml_init for compute_ctx failed");
  const FunAsrNanoAdaptorGraph ag = build_adaptor_graph(s.graph_ctx, m.weights, hp, T_lfr);
  if (ag.graph == nullptr || ag.input == nullptr) return single ? TRANSCRIBE_ERR_GGUF_LOAD : quiet;
  if (!allocate_graph(s, ag.graph))
    return fail_if(single, single ? TRANSCRIBE_ERR_OUT_OF_MEMORY : quiet,
                   "funasr_nano run: adaptor graph allocation failed \xE2\x80\x94 out of memory.");
  ggml_backend_tensor_set(ag.input, s.encoded.data(), 0, ggml_nbytes(ag.input));
  t0 = ggml_time_us();
  status = compute_graph(s, ag.graph);
  if (status != GGML_STATUS_SUCCESS)
    return fail_if(single, single ? TRANSCRIBE_ERR_GGUF_LOAD : quiet,
                   "funasr_nano run: adaptor graph compute failed (%d)", status);
  // Adaptor time is counted for the batched run only; after a single run encode_us covers the
  // encoder graph alone.
  if (!single) encode_us += ggml_time_us() - t0;
  if (dumping) dump_adaptor_taps(ag);
  // Always T_lfr rows, even if the prompt will use fewer; the callers take the leading
  // audio_token_count rows.
  audio.resize(static_cast<size_t>(T_lfr) * static_cast<size_t>(hp.ad_llm_dim));
  ggml_backend_tensor_get(ag.output, audio.data(), 0, audio.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

std::string decode_text(const FunAsrNanoModel& m, std::vector<int32_t> ids) {
  return causal_lm::text_before_end(m.tokenizer, std::move(ids), m.hparams.eos_id);
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* session_of_run =
      causal_lm::run_session<FunAsrNanoSession, FunAsrNanoModel>(session, samples, n_samples);
  if (session_of_run == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  FunAsrNanoSession& s = *session_of_run;
  const auto& m = *static_cast<const FunAsrNanoModel*>(s.model);
  const FunAsrNanoHParams& hp = m.hparams;
  // Tested before the results are cleared, so a run aborted here leaves the session's previous
  // results in place.
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  session_clear_results(&s);

  int64_t t0 = ggml_time_us();
  const int32_t T_lfr =
      fbank_frontend_compute(*m.frontend, samples, static_cast<size_t>(n_samples), s.features);
  s.frontend_us = ggml_time_us() - t0;
  // load has already refused a front end that cannot run, so no frames here points to the audio's
  // length.
  if (T_lfr < 1)
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                    "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {T_lfr, hp.enc_d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(),
                  static_cast<int64_t>(T_lfr) * hp.enc_d_input, shape, 2, "frontend.lfr.cmvn");
  }
  TRANSCRIBE_TRY(encode_utterance(s, m, s.features, T_lfr, true, s.audio, s.encode_us));

  // The same count sets the prompt's placeholders and the prefill's audio positions, so it is
  // computed once and passed to both.
  const int32_t T_audio = audio_token_count(T_lfr, hp.use_low_frame_rate);
  std::vector<int32_t> prompt;
  int32_t prefix_len = 0;
  const char* language = params != nullptr ? params->language : nullptr;
  // Without params, or with any toggle other than ON, the instruction carries the no-normalisation
  // clause.
  const bool itn_on = params != nullptr && params->itn == TRANSCRIBE_TOGGLE_ON;
  TRANSCRIBE_TRY(build_prompt(m.tokenizer, m.chat, language, itn_on, T_audio, prompt, prefix_len));
  const int32_t T_prompt = static_cast<int32_t>(prompt.size());
  const int32_t cap = context_cap(s, hp);
  // Comes before the cache and the prefill, so a prompt that is too long is refused before that
  // work is spent.
  TRANSCRIBE_TRY(causal_lm::prompt_fits(kFamily, T_audio, T_prompt, kGenerationReserve, cap));
  const int32_t need = T_prompt + kGenerationReserve;
  TRANSCRIBE_TRY(causal_lm::single_cache(s, m.selection.primary, std::min(kv_capacity_for(need), cap),
                                         decoder_cache_dims(hp), kFamily));

  const int64_t decode_start = ggml_time_us();
  int32_t first = -1;
  TRANSCRIBE_TRY(prefill(s, m, prompt, T_audio, prefix_len, first));
  std::vector<int32_t> tokens = {first};
  bool truncated = false;
  TRANSCRIBE_TRY(decode_steps(s, m, T_prompt, need, tokens, truncated));
  if (truncated) s.truncated = true;
  const std::string text = decode_text(m, tokens);
  s.decode_us = ggml_time_us() - decode_start;
  // Stored before the status is chosen, so a truncated run still leaves its partial transcript in
  // the session.
  set_whole_audio_text(s, text, text, audio_end_ms(n_samples, hp.sample_rate));
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano
