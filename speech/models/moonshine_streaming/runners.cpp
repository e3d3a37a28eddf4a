/*
 * Runs the model's graphs on a session: samples to encoder frames, frames to adapted frames, and
 * adapted frames to tokens and text. The graph runners follow one pattern: reset the compute
 * context, build, allocate through the scheduler, upload inputs, compute, and copy results out.
 * The session's context and scheduler are shared, so a graph's tensors must be read before the
 * next reset. Decoding also depends on order: ensure_kv_cache first, then a cross-attention fill
 * that sets cross_ready, then greedy_decode. Failures come back as status codes, with the results
 * passed through output parameters or the session.
 */
#include "speech/models/moonshine_streaming/runners.h"
#include "speech/core/memory_bound.h"
#include "speech/core/session_graph.h"

#include <cstdio>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/backends.h"
#include "speech/core/debug_dump.h"
#include "speech/core/encdec_blocks_token.h"
#include "speech/core/log.h"
#include "speech/core/rotary_family.h"
#include "speech/core/session_compute.h"

namespace transcribe::moonshine_streaming {
namespace {

transcribe_status out_of_memory(const char* what) {
  return log_out_of_memory("moonshine_streaming ", what);
}

// blocks and layers run in parallel: layers[i] is the model layer that produced blocks[i], so a
// list that skips layers is still labelled with the right numbers.
void dump_blocks(const std::vector<ggml_tensor*>& blocks, const std::vector<int>& layers, const char* prefix,
                 const char* stage) {
  for (size_t i = 0; i < blocks.size(); ++i) dump_block_output(prefix, stage, layers[i], blocks[i]);
}

// What the token steps of one greedy_decode call share. It holds references, so it must not
// outlive the session or model; next is the pick of the latest successful step.
struct DecodeState {
  MoonshineStreamingSession& session;
  const MoonshineStreamingModel& model;
  int32_t T_enc;
  bool dump;
  int32_t next = 0;
};

// Decodes one token at position n_past. On success it stores the pick in d.next and advances both
// n_past and the cache counters; on failure all of these keep their old values. dump writes the
// full set of intermediate tensors, while tap names a single output to write instead.
transcribe_status run_decoder_token(DecodeState& d, int32_t& n_past, int32_t token, bool dump,
                                    const char* tap) {
  MoonshineStreamingSession& s = d.session;
  const auto build = [&](ggml_context* ctx) {
    // The position is built into the graph, so each token gets a graph of its own.
    return build_decoder_kv_graph(ctx, d.model.weights, d.model.hparams, s.kv, 1, n_past, d.T_enc, !dump,
                                  s.decoder_use_flash, cpu_class_kind(d.model.selection.primary_kind));
  };
  MoonshineStreamingDecoderGraph g;
  const transcribe_status st = rotary_encdec::compute_token_graph(
      s, kTokenContextBytes, "moonshine_streaming decode: ", token, n_past, build, g);
  if (st != TRANSCRIBE_OK) return st;
  if (dump && d.dump) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    const int n_layers = static_cast<int>(g.blocks.size());
    for (int l = 0; l < n_layers; ++l)
      if (dump_layer_selected(l, n_layers))
        dump_block_output("dec", "decoder", l, g.blocks[static_cast<size_t>(l)]);
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    dump_tensor("dec.logits", g.logits, "decoder.logits");
  } else if (tap != nullptr && d.dump) {
    dump_tensor(tap, g.output, "decoder.logits_raw.gen");
  }
  d.next = rotary_encdec::picked_token(g);
  n_past += 1;
  // The counters move only after the compute succeeded, so they never claim a position whose keys
  // and values were not written.
  s.kv.n_past = s.kv.n_filled = n_past;
  return TRANSCRIBE_OK;
}

}  // namespace

const MoonshineStreamingModel* usable_model(const transcribe_session* session) {
  return runnable_model<MoonshineStreamingModel>(session, &moonshine_streaming_arch_ops);
}

transcribe_status ensure_scheduler(MoonshineStreamingSession& session, const MoonshineStreamingModel& model) {
  // The qualified name selects the shared function; unqualified lookup from inside this namespace
  // would stop at the overload being defined.
  if (transcribe::ensure_scheduler(session, model.selection, kLargeGraphSchedulerNodes)) return TRANSCRIBE_OK;
  log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming: ggml_backend_sched_new failed");
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Any status but success, an abort included, becomes false, and the caller decides which error to
// return.
bool compute(MoonshineStreamingSession& session, ggml_cgraph* graph) {
  return compute_graph(session, graph) == GGML_STATUS_SUCCESS;
}

bool compute_step(MoonshineStreamingSession& session, ggml_cgraph* graph) {
  return compute_step_graph(session, graph) == GGML_STATUS_SUCCESS;
}

// Copies the samples and fills the last partial frame with zeros: with frame_len 80, 1000 samples
// become 1040, while 960 stay 960. A frame_len of 0 or less leaves the length alone, and
// encode_window then rejects it.
std::vector<float> pad_to_frames(const float* samples, int64_t n_samples, int32_t frame_len) {
  std::vector<float> out(samples, samples + n_samples);
  if (frame_len > 0 && n_samples % frame_len != 0)
    out.resize(static_cast<size_t>((n_samples / frame_len + 1) * frame_len), 0.0f);
  return out;
}

// Encodes one run of samples whose length must be a positive multiple of frame_len; use
// pad_to_frames first. frames and T_enc are written only on success. The encoder sees nothing
// outside this window, so frames near its edges have less context than the sliding windows allow.
transcribe_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                const float* samples, int32_t n_samples, bool dump,
                                std::vector<float>& frames, int32_t& T_enc) {
  const MoonshineStreamingHParams& hp = m.hparams;
  if (n_samples < 1 || hp.frame_len < 1 || n_samples % hp.frame_len != 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)",
               n_samples, hp.frame_len);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!reset_compute_ctx(s, kEncoderContextBytes))
    return out_of_memory("encode_window: compute context allocation failed");
  const MoonshineStreamingEncoderGraph g =
      build_encoder_graph(s.graph_ctx, m.weights, hp, n_samples, s.encoder_use_flash);
  if (g.audio == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (const transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_OK) return st;
  // Checked before allocation, so a graph that is too large is refused with an out-of-memory
  // status instead of being attempted. It needs the scheduler, hence the order.
  if (!graph_fits_memory(s.sched, g.graph, "moonshine_streaming run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) return out_of_memory("encode_window: encoder graph allocation failed");
  ggml_backend_tensor_set(g.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  // One host buffer serves all the masks, because each upload copies it before the next layer's
  // left and right widths overwrite it. Its size grows with the square of the frame count: 1000
  // frames take 4 MB.
  const size_t T = static_cast<size_t>(g.T_enc);
  std::vector<float> mask(T * T);
  for (size_t l = 0; l < g.masks.size(); ++l) {
    fill_window_mask(g.T_enc, hp.window_left(static_cast<int>(l)), hp.window_right(static_cast<int>(l)),
                     mask.data());
    ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
  }
  const int64_t t0 = ggml_time_us();
  const bool ok = compute(s, g.graph);
  // Added before the result is checked, so a failed compute still counts towards the encoding
  // time.
  s.encode_us += ggml_time_us() - t0;
  if (!ok) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: encoder compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dump) {
    dump_tensor("enc.audio.in", g.audio, "encoder.audio.in");
    dump_tensor("enc.embedder.cmvn.out", g.cmvn, "encoder.embedder.cmvn");
    dump_tensor("enc.embedder.comp.out", g.comp, "encoder.embedder.comp");
    dump_tensor("enc.embedder.linear.out", g.linear, "encoder.embedder.linear");
    dump_tensor("enc.embedder.conv1.out", g.conv1, "encoder.embedder.conv1");
    dump_tensor("enc.embedder.conv2.out", g.conv2, "encoder.embedder.conv2");
    dump_blocks(g.blocks, g.block_layers, "enc", "encoder");
    dump_tensor("enc.final", g.output, "encoder.final");
  }
  // The output is copied to host memory here because the graph's tensors are gone after the next
  // reset_compute_ctx.
  frames.resize(static_cast<size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, frames.data(), 0, frames.size() * sizeof(float));
  T_enc = g.T_enc;
  return TRANSCRIBE_OK;
}

// Adds positions to T_enc encoder frames, and projects them if the model has a projection.
// first_position is the absolute index of the first frame, so a piece cut from longer audio gets
// the positions it would have in the whole. frames must hold at least T_enc * enc_d_model floats.
transcribe_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                              const std::vector<float>& frames, int32_t T_enc, int32_t first_position,
                              bool dump, std::vector<float>& out) {
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  if (T_enc < 1 || first_position < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MoonshineStreamingHParams& hp = m.hparams;
  // The position table has one row per encoder frame the model was trained for; a frame
  // beyond it has no row to read.
  if (static_cast<int64_t>(first_position) + T_enc > hp.max_position_embeddings) {
    // Dividing by 16 turns samples into milliseconds at 16 kHz: a table of 4096 frames at 320
    // samples each covers 81920 ms.
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "moonshine_streaming adapter: encoder frames up to %lld exceed the position table (%d frames, %lld "
        "ms of audio); split the audio",
        static_cast<long long>(first_position) + T_enc, hp.max_position_embeddings,
        static_cast<long long>(hp.max_position_embeddings) * hp.encoder_frame_samples() / 16);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  if (const transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_OK) return st;
  if (!reset_compute_ctx(s, kAdapterContextBytes))
    return out_of_memory("adapter: compute context allocation failed");
  const MoonshineStreamingAdapterGraph g = build_adapter_graph(s.graph_ctx, m.weights, hp, T_enc);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph)) return out_of_memory("adapter: graph allocation failed");
  ggml_backend_tensor_set(g.encoder_in, frames.data(), 0,
                          static_cast<size_t>(T_enc) * static_cast<size_t>(hp.enc_d_model) * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(T_enc));
  // With first_position 100 and T_enc 3 the rows read are 100, 101 and 102; the range check above
  // keeps the last one inside the table.
  for (int32_t t = 0; t < T_enc; ++t) positions[static_cast<size_t>(t)] = first_position + t;
  ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
  if (!compute(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dump) {
    dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
    dump_tensor("adapter.out", g.output, "adapter.out");
  }
  out.resize(static_cast<size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// Leaves s.kv as a single-utterance cache for exactly T_enc frames, reusing the current one if it
// fits. Either way the cross part must be filled again before decoding.
transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                                  int32_t T_enc) {
  // A batched cache of the same frame count has another layout: it is not reused here.
  if (s.kv.buffer != nullptr && s.kv.T_enc == T_enc && s.kv.n_batch == 1) {
    s.kv.n_past = s.kv.n_filled = 0;
    s.kv.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  rotary_encdec::kv_free(s.kv);
  const MoonshineStreamingHParams& hp = m.hparams;
  const int32_t P = hp.max_position_embeddings;
  // Self-attention gets one slot per position of the model's table, or 512 if the model gives no
  // positive count.
  if (!rotary_encdec::kv_init(s.kv, m.selection.primary, P >= 1 ? P : 512, T_enc, hp.dec_d_model,
                              hp.dec_n_layers, s.flash_attn == TRANSCRIBE_FLASH_ON ? 1 : 0, kFamily)) {
    return log_out_of_memory("moonshine_streaming: ", "KV cache allocation failed");
  }
  return TRANSCRIBE_OK;
}

// Allows 6.5 tokens per 16000 samples plus 24, so short audio still has room. 500 frames of 320
// samples are 160000 samples, giving 65 + 24 = 89. The product is taken in 64 bits, and the result
// is capped at the position count when that is positive.
int32_t token_budget(const MoonshineStreamingHParams& hp, int32_t T_enc) {
  const int64_t budget = static_cast<int64_t>(T_enc) * hp.encoder_frame_samples() * 13 / 32000 + 24;
  const int32_t P = hp.max_position_embeddings;
  if (budget < 1 || (P >= 1 && budget >= P)) return P;
  return static_cast<int32_t>(budget);
}

// Decodes with the single best token at each step and stores text, tokens and one segment in the
// session. Requires cross_ready. Running out of budget is not an error here: the partial text is
// kept and s.truncated is set.
transcribe_status greedy_decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T_enc,
                                bool dump) {
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  if (!s.kv.cross_ready) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (const transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_OK) return st;
  const MoonshineStreamingHParams& hp = m.hparams;
  const int64_t t0 = ggml_time_us();
  const int32_t budget = token_budget(hp, T_enc);
  DecodeState d{s, m, T_enc, dump};
  int32_t n_past = 0;
  std::vector<int32_t> tokens;
  // The start token takes position 0 and yields the first real token, so n_past is 1 when the loop
  // begins.
  transcribe_status st = run_decoder_token(d, n_past, hp.decoder_start_token_id, dump, nullptr);
  if (st != TRANSCRIBE_OK) return st;
  int32_t last = d.next;
  if (last != hp.eos_token_id) {
    tokens.push_back(last);
    // Each step adds at most one token, so a budget of 89 means at most 89 decoder steps and 89
    // tokens. The end token stops the loop and is never stored.
    while (last != hp.eos_token_id && n_past < budget) {
      if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
      // Only the first step writes the full dump; the step at position 20 adds one later sample of
      // the logits, where the cache already holds 20 tokens.
      st = run_decoder_token(d, n_past, last, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr);
      if (st != TRANSCRIBE_OK) return st;
      last = d.next;
      if (last != hp.eos_token_id) tokens.push_back(last);
    }
    if (last != hp.eos_token_id) {
      s.truncated = true;
      const int32_t P = hp.max_position_embeddings;
      log_printf(
          TRANSCRIBE_LOG_WARN,
          "moonshine run: output truncated at %d tokens \xE2\x80\x94 decode reached the %s (%d) before "
          "end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
          static_cast<int>(tokens.size()), P < 1 || budget < P ? "generation budget" : "position cap",
          budget);
    }
  }
  s.decode_us += ggml_time_us() - t0;
  // An end token at the very first step is a valid empty result: the call succeeds but leaves the
  // text, segments and valid flag untouched.
  if (tokens.empty()) return TRANSCRIBE_OK;

  const Tokenizer& tok = m.tokenizer;
  DecodedText decoded = decode_tokens(tok, tokens);
  s.raw_text = std::move(decoded.raw);
  // Only raw was moved out of decoded, so this reference to its text stays good until the function
  // returns.
  const std::string& text = decoded.text;
  s.tokens.clear();
  // Each id is decoded alone for its token entry, while the transcript comes from decoding the
  // whole sequence together.
  for (const int32_t id : tokens) {
    TokenResult t;
    t.id = id;
    t.text = tok.decode(&id, 1);
    t.extra[1] = -1;
    s.tokens.push_back(std::move(t));
  }
  // No times are derived, so a single segment covers the full text, with aux0 and aux1 holding 0
  // and the token count.
  SegmentResult segment;
  segment.text = text;
  segment.aux0 = 0;
  segment.aux1 = static_cast<int64_t>(tokens.size());
  s.segments.assign(1, std::move(segment));
  s.text = text;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.valid = true;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
