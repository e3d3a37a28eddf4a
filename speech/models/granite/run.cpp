// One utterance: stacked log-mel rows through the encoder and projector, the chat prompt
// around the audio embeddings, one prefill into a cache sized to the prompt plus the
// output budget, then greedy steps on one reused step graph until end of text.
#include "speech/models/granite/run.h"
#include "speech/core/memory_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/causal_lm.h"
#include "speech/core/causal_lm_single.h"
#include "speech/core/debug_dump.h"
#include "speech/core/granite_conformer.h"
#include "speech/core/host_copy.h"
#include "speech/core/log.h"
#include "speech/core/metadata_context.h"
#include "speech/core/step_feed.h"
#include "speech/models/granite/graphs.h"
#include "speech/models/granite/model.h"
#include "speech/models/granite/prompt.h"
#include "speech/models/granite/session.h"
#include "speech/models/granite/transcript.h"

// A macro rather than a constant, so the dash joins the neighbouring string literals at compile
// time. Keeping it a literal of its own also ends the last hex escape before any text that
// follows.
#define GRANITE_DASH "\xE2\x80\x94"

namespace transcribe::granite {
namespace {

// Sizes of the ggml contexts the graphs are built in. The encoder's context belongs to the
// session, while the other three are local to the function that builds the graph, so those graphs
// and their tensors die when that function returns.
constexpr size_t kEncoderContextBytes = 32 * kMiB;
constexpr size_t kProjectorContextBytes = 16 * kMiB;
constexpr size_t kPrefillContextBytes = 64 * kMiB;
constexpr size_t kStepContextBytes = 32 * kMiB;

// The initializers are positional and the fields all have the same type, so a swapped pair would
// still compile and report the wrong stage. Keep the order of EncodeMessages.
constexpr EncodeMessages kRunMessages = {
    "granite run",
    "granite run: compute context allocation failed " GRANITE_DASH " out of memory.",
    "granite run: encoder graph allocation failed " GRANITE_DASH " out of memory.",
    "granite run: projector compute context allocation failed " GRANITE_DASH " out of memory.",
    "granite run: projector graph allocation failed " GRANITE_DASH " out of memory.",
};

void dump_encoder(const GraniteEncoderOutputs& g) {
  if (!debug_dump_enabled()) return;
  for (ggml_tensor* t : g.taps)
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, "encoder");
}

void dump_prefill(const GranitePrefillOutputs& g) {
  if (!debug_dump_enabled()) return;
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block_taps[0], g.block_taps[1], g.block_taps[2],
                         g.out_before_head, g.logits_tap})
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, "decoder");
}

// The cache is kept whenever it is already large enough, so s.kv.n_ctx can exceed the capacity
// asked for. Code that follows must measure against s.kv.n_ctx, not against its own request.
transcribe_status ensure_cache(GraniteSession& s, const GraniteModel& m, int32_t capacity) {
  if (s.kv.k != nullptr && s.kv.n_ctx >= capacity) return TRANSCRIBE_OK;
  // The old cache is released before the larger one is requested, so the two never occupy memory
  // together.
  causal_lm::kv_free(s.kv);
  const GraniteHParams& hp = m.hparams;
  if (!causal_lm::kv_init(s.kv, m.selection.primary, capacity, hp.dec_n_kv_heads, hp.dec_head_dim,
                          hp.dec_n_layers, kv_type_for(s)))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d "
                    "layers) " GRANITE_DASH
                    " out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                    capacity, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
  return TRANSCRIBE_OK;
}

// Runs the whole prompt in one graph, fills the cache for positions 0 to M-1 and returns the
// scores from which the first output token is picked. It relies on encode_audio having filled
// s.audio_embd and s.n_audio, and having made the scheduler.
transcribe_status prefill(GraniteSession& s, const GraniteModel& m, const std::vector<int32_t>& ids,
                          const GranitePrompt& prompt, std::vector<float>& logits) {
  const int32_t M = static_cast<int32_t>(ids.size());
  const ggml_context_ptr local = metadata_context(kPrefillContextBytes);
  if (local == nullptr)
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite run: decoder compute context allocation failed " GRANITE_DASH " out of memory.");
  const GranitePrefillOutputs g = build_prefill_graph(
      local.get(), m.weights, m.hparams, s.kv, M, s.n_audio, static_cast<int32_t>(prompt.prefix.size()),
      static_cast<int32_t>(prompt.suffix.size()), s.use_flash);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite run: decoder prefill graph allocation failed " GRANITE_DASH " out of memory.");
  // Input tensors have memory only once allocate_graph has succeeded, so the uploads must stay
  // between allocation and compute.
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  // The byte count comes from the tensor, not from the vector, so audio_embd must hold at least
  // n_audio embeddings of the width the graph expects.
  ggml_backend_tensor_set(g.audio_features, s.audio_embd.data(), 0, ggml_nbytes(g.audio_features));
  causal_lm::upload_prefill_positions(g.positions, g.attn_mask, M);
  const int64_t t0 = ggml_time_us();
  const int status = compute_graph(s, g.graph);
  // Assigned here and added to in decode_steps, so the figure restarts with each prefill and ends
  // as prefill plus steps.
  s.decode_us = ggml_time_us() - t0;
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite run: decoder prefill compute failed (%d)", status);
  // The cache counts as filled only after the compute succeeded; the first step then writes at
  // position M.
  s.kv.n_used = M;
  dump_prefill(g);
  // Only one row of vocab_size scores is read back, not one per prompt position.
  logits.resize(static_cast<size_t>(m.hparams.vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Greedy steps after the prefill's first token `t`; the end-of-text token is never kept.
transcribe_status decode_steps(GraniteSession& s, const GraniteModel& m, int32_t M, int32_t budget,
                               int32_t& t, std::vector<int32_t>& out) {
  const int32_t eos = m.hparams.eos_id;
  const ggml_context_ptr local = metadata_context(kStepContextBytes);
  // The step graph is built over the full cache length instead of the current position, which lets
  // one allocated graph serve each step.
  const int32_t capacity = s.kv.n_ctx;
  const GraniteStepOutputs g =
      build_step_graph(local.get(), m.weights, m.hparams, s.kv, capacity, s.use_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "granite run: decode step graph allocation failed " GRANITE_DASH " out of memory.");
  StepFeed feed(capacity, M);
  int32_t p = M;
  // Each pass keeps t, feeds it at position p and replaces it with the next choice. With M = 200
  // and a budget of 3, tokens are fed at 200, 201 and 202, and the choice made after the third is
  // not kept. If that choice is end of text the output is complete; otherwise it was cut. The
  // caller's budget keeps p below the cache length.
  for (int32_t used = 0; used < budget && t != eos; ++used, ++p) {
    out.push_back(t);
    feed.feed(g, t, p);
    const int64_t t0 = ggml_time_us();
    const int status = compute_step_graph(s, g.graph);
    s.decode_us += ggml_time_us() - t0;
    if (status != GGML_STATUS_SUCCESS)
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite run: step compute failed (%d)", status);
    // t is the caller's variable: its value on return tells run_one whether decoding ended at end
    // of text or ran out of budget.
    t = StepFeed::choice(g);
    s.kv.n_used = p + 1;
  }
  return TRANSCRIBE_OK;
}

// Order matters here: the encoder fixes the number of audio positions, that number fixes the
// prompt length, and the length fixes the cache size and the output budget. Results are stored in
// the session, also for a truncated output.
transcribe_status run_one(GraniteSession& s, const GraniteModel& m, const float* samples, int32_t n_samples,
                          const transcribe_run_params* params) {
  debug_dump_init();
  if (!m.frontend.has_value())
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "granite run: model has no MelFrontend");
  const GraniteHParams& hp = m.hparams;

  const int64_t t_front = ggml_time_us();
  int32_t n_rows = 0;
  const transcribe_status st = granite_conformer::mel_stack_pairs(*m.frontend, samples, n_samples,
                                                                  s.n_threads, "granite", s.features, n_rows);
  if (st != TRANSCRIBE_OK)
    return log_fail(st, "granite run: mel/stack failed (%s)", transcribe_status_string(st));
  s.frontend_us = ggml_time_us() - t_front;
  if (debug_dump_enabled()) {
    const int64_t shape[2] = {n_rows, hp.enc_input_dim};
    dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                  "encoder");
  }

  // Timed in a local, so a failed encoding returns before s.encode_us is overwritten.
  int64_t encode_us = 0;
  TRANSCRIBE_TRY(
      encode_audio(s, m, s.features.data(), n_rows, kRunMessages, s.audio_embd, s.n_audio, encode_us));
  s.encode_us = encode_us;

  GranitePrompt prompt;
  TRANSCRIBE_TRY(build_prompt(m, params, prompt));
  std::vector<int32_t> ids = prompt.prefix;
  // Zeros only hold the places of the audio; the prefill graph receives the embeddings separately,
  // with the prefix and suffix lengths to locate them. A prefix of 10, 50 audio positions and a
  // suffix of 20 give M = 80, with audio at positions 10 to 59.
  ids.insert(ids.end(), static_cast<size_t>(s.n_audio), 0);
  ids.insert(ids.end(), prompt.suffix.begin(), prompt.suffix.end());
  const int64_t M = static_cast<int64_t>(ids.size());
  const int32_t limit = causal_lm::context_limit(s.n_ctx, m.hparams.max_position_embeddings);
  TRANSCRIBE_TRY(
      causal_lm::prompt_fits("granite", s.n_audio, static_cast<int32_t>(M), kOutputReserve, limit));
  // Rounded up to a multiple of 256 so that prompts of similar length can share a cache. A need of
  // 700 gives 955 / 256 = 3, so 768 positions; a need of exactly 768 stays 768.
  const int32_t capacity = static_cast<int32_t>((M + kOutputReserve + 255) / 256 * 256);
  TRANSCRIBE_TRY(ensure_cache(s, m, capacity));
  if (M > s.kv.n_ctx)
    return log_fail(TRANSCRIBE_ERR_INPUT_TOO_LONG, "granite run: T_prompt=%lld exceeds kv.n_ctx=%d",
                    static_cast<long long>(M), s.kv.n_ctx);

  std::vector<float> logits;
  TRANSCRIBE_TRY(prefill(s, m, ids, prompt, logits));
  const int32_t prompt_len = static_cast<int32_t>(M);
  // The tightest of three bounds: room left in the cache, room left under the context limit, and
  // the output reserve. With 768 cached positions, a limit of 500, a prompt of 300 and a reserve
  // of at least 200, the budget is 200. The reserve also stops a larger cache left by an earlier
  // run from lengthening the output.
  const int32_t budget = std::min({s.kv.n_ctx - prompt_len, limit - prompt_len, kOutputReserve});
  int32_t t = host_argmax(logits);
  std::vector<int32_t> out;
  // Skipped when the first token already ends the text or no position is left, which leaves out
  // empty. In the second case t is not end of text, so the run still counts as truncated.
  if (budget >= 1 && t != hp.eos_id) TRANSCRIBE_TRY(decode_steps(s, m, prompt_len, budget, t, out));

  const bool truncated = t != hp.eos_id;
  if (truncated) {
    // Truncation does not stop here: the partial text is still decoded and stored, and the status
    // at the end tells the caller that it is incomplete.
    s.truncated = true;
    causal_lm::warn_truncated("granite", out.size());
  }
  const std::string decoded = m.tokenizer.decode(out.data(), static_cast<int32_t>(out.size()));
  s.valid = true;
  // Widened before the multiplication, because 32 bits would overflow beyond 2,147,483 samples,
  // about 134 seconds at 16 kHz. For example, 40000 samples at 16000 Hz give 2500 ms; a rate of
  // zero gives 0 instead of a division by zero.
  const int64_t duration = hp.sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate : 0;
  fill_result(m, params, decoded, duration, s);
  return truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace

// The outputs are cleared first, so n_audio stays 0 on any failure, while encode_us may already
// hold the encoder's share. The encoder result passes through host memory between the two graphs.
transcribe_status encode_audio(GraniteSession& s, const GraniteModel& m, const float* rows, int32_t n_rows,
                               const EncodeMessages& msg, std::vector<float>& embeddings, int32_t& n_audio,
                               int64_t& encode_us) {
  const GraniteHParams& hp = m.hparams;
  encode_us = 0;
  n_audio = 0;
  if (!new_compute_ctx(s, kEncoderContextBytes))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", msg.context);
  const GraniteEncoderOutputs enc = build_encoder_graph(s.graph_ctx, m.weights, hp, n_rows);
  if (enc.graph == nullptr || enc.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Later stages of a single run allocate their graphs without making a scheduler themselves, so
  // they depend on this call.
  if (!ensure_scheduler(s, m))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite run: ggml_backend_sched_new failed");
  // Checked before allocation so that an oversized encoder graph is refused instead of attempted.
  // It needs the scheduler, hence its place after ensure_scheduler.
  if (!graph_fits_memory(s.sched, enc.graph, msg.who)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, enc.graph)) return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", msg.allocation);
  granite_conformer::fill_encoder_inputs(enc.inputs, rows, hp.enc_context_size, hp.enc_max_pos_emb);
  int64_t t0 = ggml_time_us();
  int status = compute_graph(s, enc.graph);
  encode_us += ggml_time_us() - t0;
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite run: encoder graph compute failed (%d)", status);
  dump_encoder(enc);
  // Copied out before the projector graph is allocated, since both graphs go through the same
  // scheduler and its memory may be reused.
  std::vector<float> encoded(static_cast<size_t>(ggml_nelements(enc.out)));
  ggml_backend_tensor_get(enc.out, encoded.data(), 0, encoded.size() * sizeof(float));

  const ggml_context_ptr local = metadata_context(kProjectorContextBytes);
  if (local == nullptr) return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", msg.projector_context);
  const GraniteProjectorOutputs proj = build_projector_graph(local.get(), m.weights, hp, n_rows);
  if (proj.graph == nullptr || proj.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, proj.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", msg.projector_allocation);
  ggml_backend_tensor_set(proj.enc_in, encoded.data(), 0, encoded.size() * sizeof(float));
  // The padding tensor exists only for some row counts. Its memory is not cleared by allocation,
  // so the zeros must be written explicitly.
  if (proj.enc_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(proj.enc_pad)), 0.0f);
    ggml_backend_tensor_set(proj.enc_pad, zeros.data(), 0, zeros.size() * sizeof(float));
  }
  t0 = ggml_time_us();
  status = compute_graph(s, proj.graph);
  encode_us += ggml_time_us() - t0;
  if (status != GGML_STATUS_SUCCESS)
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "granite run: projector graph compute failed (%d)", status);
  // Published only after a successful compute, so a positive count means that there are embeddings
  // to go with it.
  n_audio = proj.n_audio;
  embeddings.resize(static_cast<size_t>(ggml_nelements(proj.out)));
  ggml_backend_tensor_get(proj.out, embeddings.data(), 0, embeddings.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The casts are unchecked: this function must be reached only with a session and model of the
  // granite family.
  auto& s = *static_cast<GraniteSession*>(session);
  const auto& m = *static_cast<const GraniteModel*>(session->model);
  return causal_lm::with_host_buffers("granite", "run",
                                      [&] { return run_one(s, m, samples, n_samples, params); });
}

}  // namespace transcribe::granite
