// Transcribing one utterance: encoder, cross keys and values once, then greedy decoding
// from the start token until end-of-stream or the position cap.
#include <cmath>
#include <cstdio>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/backends.h"
#include "speech/core/debug_dump.h"
#include "speech/core/encdec_blocks_token.h"
#include "speech/core/log.h"
#include "speech/core/rotary_family.h"
#include "speech/core/session_graph.h"
#include "speech/core/whole_text.h"
#include "speech/models/moonshine/run_support.h"

namespace transcribe::moonshine {
namespace {

transcribe_status out_of_memory(const char* what) {
  return log_out_of_memory("moonshine run: ", what);
}

// Holds references to objects owned by the caller, so it must not outlive the run call that
// creates it. T_enc has to match the frame count the cache was prepared with.
struct DecodeContext {
  MoonshineSession& session;
  const MoonshineModel& model;
  int32_t T_enc;
};

void dump_first_token(const MoonshineDecoderGraph& g) {
  dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
  dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
  dump_block_outputs("dec", "decoder", g.blocks);
  dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
  dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
  dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// One decoder position of the per-token path; the predicted token goes to `next`.
transcribe_status run_decoder_token(DecodeContext& c, int32_t& n_past, int32_t token, bool first,
                                    const char* tap, int32_t& next) {
  MoonshineSession& s = c.session;
  // n_past is captured by reference and is still the old count when the graph is built, so it
  // names the position being computed. `first` is passed on inverted.
  const auto build = [&](ggml_context* ctx) {
    return build_decoder_kv_graph(ctx, c.model.weights, c.model.hparams, s.kv, 1, n_past, c.T_enc, !first,
                                  s.decoder_use_flash, cpu_class_kind(c.model.selection.primary_kind));
  };
  MoonshineDecoderGraph g;
  const transcribe_status st =
      rotary_encdec::compute_token_graph(s, kTokenContextBytes, "moonshine run: ", token, n_past, build, g);
  if (st != TRANSCRIBE_OK) return st;
  if (first) {
    dump_first_token(g);
  } else if (tap != nullptr) {
    dump_tensor(tap, g.output, "decoder.logits_raw.gen");
  }
  next = rotary_encdec::picked_token(g);
  // The count moves on only after a successful compute, so a failure leaves it at the last
  // finished position. The cache counters are set to the same value to stay in step with the
  // caller's n_past.
  n_past += 1;
  s.kv.n_past = s.kv.n_filled = n_past;
  return TRANSCRIBE_OK;
}

// Leaves `s.kv` empty and ready for one utterance of T_enc frames. The cross-attention part is
// sized by T_enc, so a cache can be kept only when the frame count is the same and it was made for
// a single row; one left behind by a batched run is freed here.
transcribe_status prepare_cache(MoonshineSession& s, const MoonshineModel& m, int32_t T_enc) {
  const MoonshineHParams& hp = m.hparams;
  const int32_t S = hp.max_position_embeddings;
  if (s.kv.buffer != nullptr && (s.kv.T_enc != T_enc || s.kv.n_batch != 1)) rotary_encdec::kv_free(s.kv);
  if (s.kv.buffer != nullptr) {
    // Reuse resets the counters but does not clear the buffer. Old self-attention cells stay out
    // of sight in the step path because its mask opens only cells up to the current position. The
    // cross part still belongs to the previous utterance, so its ready flag is dropped until
    // fill_cross has run.
    s.kv.n_past = s.kv.n_filled = 0;
    s.kv.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  if (!rotary_encdec::kv_init(s.kv, m.selection.primary, S > 0 ? S : 512, T_enc, hp.dec_d_model,
                              hp.dec_n_layers, s.flash_attn == TRANSCRIBE_FLASH_ON ? 1 : 0, kFamily))
    return out_of_memory("KV cache allocation failed");
  return TRANSCRIBE_OK;
}

// Projects the encoder output into cross-attention keys and values once, so the decoder steps can
// read them from the cache instead of computing them for every token. It needs prepare_cache to
// have run with the same T_enc, and s.encoder_out to hold this utterance's frames.
transcribe_status fill_cross(MoonshineSession& s, const MoonshineModel& m, int32_t T_enc) {
  if (!reset_compute_ctx(s, kCrossContextBytes))
    return out_of_memory("compute context allocation failed (cross_kv)");
  const MoonshineCrossKvGraph g = build_cross_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T_enc);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph)) return out_of_memory("cross_kv graph allocation failed");
  // The upload has to follow allocation, because the graph is built in a metadata-only context and
  // its input has no memory before that.
  ggml_backend_tensor_set(g.input, s.encoder_out.data(), 0, s.encoder_out.size() * sizeof(float));
  if (!compute(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run: cross_kv compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Set only after the compute has succeeded, so a failed pass never leaves the cache marked as
  // filled.
  s.kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

// The per-token path: a fresh one-token graph for every position.
transcribe_status decode_per_token(DecodeContext& c, int32_t& n_past, std::vector<int32_t>& tokens,
                                   int32_t& last) {
  const int32_t S = c.model.hparams.max_position_embeddings;
  const int32_t eos = c.model.hparams.eos_token_id;
  // Both decode loops are entered with n_past at 1, as the start token has already been processed.
  // `last` is the newest prediction and has not been fed to the decoder yet. With a cap of 4 the
  // loop runs at most three times, for positions 1, 2 and 3, giving at most four tokens in all.
  while (last != eos && n_past < S) {
    if (abort_requested(c.session)) return TRANSCRIBE_ERR_ABORTED;
    int32_t next = 0;
    // n_past is read before the call advances it, so the tap fires for the token placed at
    // position 20, counting from 0.
    const transcribe_status st =
        run_decoder_token(c, n_past, last, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr, next);
    if (st != TRANSCRIBE_OK) return st;
    last = next;
    if (next != eos) tokens.push_back(next);
  }
  return TRANSCRIBE_OK;
}

// The step path: one graph over a fixed window, only its inputs change per token.
transcribe_status decode_with_step_graph(DecodeContext& c, int32_t& n_past, std::vector<int32_t>& tokens,
                                         int32_t& last) {
  MoonshineSession& s = c.session;
  const int32_t S = c.model.hparams.max_position_embeddings;
  const int32_t eos = c.model.hparams.eos_token_id;
  // The window may not exceed the cells the cache really has, since each step writes to the row
  // given by n_past.
  const int32_t max_n_kv = std::min(step_window(S), s.kv.n_ctx);
  if (!reset_compute_ctx(s, kStepContextBytes))
    return out_of_memory("compute context allocation failed (step)");
  const MoonshineStepGraph g = build_step_graph(s.graph_ctx, c.model.weights, c.model.hparams, s.kv, max_n_kv,
                                                c.T_enc, s.decoder_use_flash);
  if (g.graph == nullptr || g.argmax == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run: build_step_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!allocate_graph(s, g.graph)) return out_of_memory("step graph allocation failed");
  // One entry per cache cell: minus infinity hides the cell and zero opens it. Cells filled so far
  // are opened now and the loop opens one more per step. With n_past=1 and a window of 4, the mask
  // starts as [0, -inf, -inf, -inf] and the first step runs with [0, 0, -inf, -inf].
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (int32_t p = 0; p < n_past && p < max_n_kv; ++p) mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
  while (last != eos && n_past < S) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // Must come before the mask write and the cache row below, both of which would otherwise fall
    // outside the window. Leaving here keeps `last` different from the end token, which is how run
    // recognises a truncated result.
    if (n_past >= max_n_kv) {
      log_printf(TRANSCRIBE_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
      break;
    }
    // The cache row is handed over as a 64-bit index, while the position input takes the 32-bit
    // n_past; both carry the same number.
    const int64_t row = n_past;
    ggml_backend_tensor_set(g.token_id, &last, 0, sizeof last);
    ggml_backend_tensor_set(g.pos_id, &n_past, 0, sizeof n_past);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    // The current token must see its own cell, so that cell is opened before the step is computed.
    mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute_step(s, g.graph)) {
      log_printf(TRANSCRIBE_LOG_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    n_past += 1;
    s.kv.n_past = s.kv.n_filled = n_past;
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    last = next;
    if (next != eos) tokens.push_back(next);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// run_batch asks this too, and then handles its utterances one at a time. The tensor dumps of the
// decoder are written by run_decoder_token, so with dumping enabled each token has to go through
// it.
bool takes_per_token_path(const MoonshineModel& model) {
  return cpu_class_kind(model.selection.primary_kind) || debug_dump_enabled();
}

transcribe_status run(transcribe_session* base, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  const auto* model = runnable_model<MoonshineModel>(base, &moonshine_arch_ops);
  if (model == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineSession&>(*base);
  if (abort_requested(*base)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  session_clear_results(base);
  s.frontend_us = s.encode_us = s.decode_us = 0;
  const int64_t t0 = ggml_time_us();

  EncoderPass pass;
  transcribe_status st = encode_utterance(s, *model, samples, n_samples, true, pass);
  if (st != TRANSCRIBE_OK) return st;
  // The frames move into the session before the cache is prepared, because fill_cross uploads them
  // from there.
  s.encoder_out = std::move(pass.frames);
  s.T_enc = pass.T_enc;
  st = prepare_cache(s, *model, s.T_enc);
  if (st != TRANSCRIBE_OK) return st;
  st = fill_cross(s, *model, s.T_enc);
  if (st != TRANSCRIBE_OK) return st;
  // Encode time also covers preparing the cache and the cross-attention pass, not the encoder
  // alone.
  s.encode_us = ggml_time_us() - t0;
  const int64_t t1 = ggml_time_us();

  const MoonshineHParams& hp = model->hparams;
  const int32_t S = hp.max_position_embeddings;
  DecodeContext c{s, *model, s.T_enc};
  std::vector<int32_t> tokens;
  int32_t n_past = 0;
  int32_t last = 0;
  // The start token goes through a one-token graph on every backend, so both decode loops begin
  // with one filled cell and a first prediction in `last`.
  st = run_decoder_token(c, n_past, hp.decoder_start_token_id, true, nullptr, last);
  if (st != TRANSCRIBE_OK) return st;
  if (last != hp.eos_token_id) tokens.push_back(last);
  st = takes_per_token_path(*model) ? decode_per_token(c, n_past, tokens, last)
                                    : decode_with_step_graph(c, n_past, tokens, last);
  if (st != TRANSCRIBE_OK) return st;
  // The loops end without an error either on the end token or at a limit, so any other last token
  // means the text was cut. An end token predicted at the very last position still counts as
  // complete.
  if (last != hp.eos_token_id) {
    s.truncated = true;
    log_printf(
        TRANSCRIBE_LOG_WARN,
        "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the position cap (%d) "
        "before end-of-stream; the transcript may be incomplete. This model is intended for short "
        "utterances. See transcribe_capabilities.max_audio_ms.",
        static_cast<int>(tokens.size()), S);
  }
  s.decode_us = ggml_time_us() - t1;

  // Truncated output is stored as well, so the caller finds the partial text next to the
  // truncation status. When the first prediction is already the end token, no text is set and the
  // status is OK.
  if (!tokens.empty()) {
    DecodedText d = decode_tokens(model->tokenizer, tokens);
    set_whole_audio_text(s, std::move(d.raw), std::move(d.text), 0);
  }
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
