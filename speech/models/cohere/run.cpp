#include "speech/models/cohere/run.h"
#include "speech/core/memory_bound.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/conformer_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/encdec_batch.h"
#include "speech/core/encdec_greedy.h"
#include "speech/core/log.h"
#include "speech/models/cohere/graphs.h"
#include "speech/models/cohere/model.h"
#include "speech/models/cohere/session.h"

namespace transcribe::cohere {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int32_t kMaxNewTokens = 512;

void dump_encoder_taps(const CohereEncoderGraph& g) {
  if (!debug_dump_enabled()) return;
  dump_tensor_if("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  dump_tensor_if("enc.block.0.out", g.block0_out, "encoder.block0.out");
  char name[64];
  std::snprintf(name, sizeof name, "enc.block.%d.out", g.mid_index);
  dump_tensor_if(name, g.mid_out, "encoder.block_mid.out");
  std::snprintf(name, sizeof name, "enc.block.%d.out", g.last_index);
  dump_tensor_if(name, g.last_out, "encoder.block_last.out");
  dump_tensor_if("enc.final", g.final_out, "encoder.final");
  dump_tensor_if("enc_dec_proj.out", g.output, "encoder.enc_dec_proj");
}

void dump_decoder(const encdec::DecoderGraph& g) {
  if (!debug_dump_enabled()) return;
  dump_tensor_if("dec.token_emb", g.token_emb, "decoder.embedding");
  dump_tensor_if("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
  dump_tensor_if("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
  dump_block_outputs("dec", "decoder", g.block_out);
  dump_tensor_if("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
  dump_tensor_if("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
  dump_tensor_if("dec.logits", g.logits, "decoder.logits");
}

transcribe_status encode_features(CohereSession& s, const CohereModel& m, const float* features,
                                  int32_t n_frames, bool single, std::vector<float>& out, int32_t& T_enc,
                                  int64_t& encode_us) {
  if (n_frames < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!new_compute_ctx(s, 8 * kMiB)) {
    return single ? log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                             "cohere run: ggml_init for compute_ctx failed \xE2\x80\x94 out of memory.")
                  : log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                             "cohere encode_one_to_host: ggml_init failed \xE2\x80\x94 out of memory.");
  }
  CohereEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, m.hparams, n_frames,
                                             encdec::kv_cast_for_flash(s.flash_attn), s.use_flash_encoder,
                                             m.backend_name.c_str());
  if (g.mel == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, m.selection)) {
    if (single) return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!graph_fits_memory(s.sched, g.graph, single ? "cohere run" : "cohere encode_one_to_host"))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) {
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    single ? "cohere run: encoder graph allocation failed \xE2\x80\x94 out of memory."
                           : "cohere encode_one_to_host: encoder graph allocation failed "
                             "\xE2\x80\x94 out of memory.");
  }
  ggml_backend_tensor_set(g.mel, features, 0, ggml_nbytes(g.mel));
  if (single) dump_tensor_if("enc.mel.in", g.mel, "encoder.mel");
  if (g.pos_emb != nullptr) {
    fill_stack_position_table(s.pos_table, static_cast<int32_t>(g.pos_emb->ne[0]),
                              static_cast<int32_t>(g.pos_emb->ne[1]));
    ggml_backend_tensor_set(g.pos_emb, s.pos_table.data(), 0, ggml_nbytes(g.pos_emb));
    if (single) dump_tensor_if("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
  }
  const int64_t t0 = ggml_time_us();
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    if (single)
      return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "cohere run: encoder graph compute failed (%d)", status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  encode_us += ggml_time_us() - t0;
  if (single) dump_encoder_taps(g);
  return encdec::take_encoder_output(s, g.output, "cohere", single, out, T_enc);
}

void finish_transcript(CohereSession& s, const CohereModel& m, const std::vector<int32_t>& ids,
                       int64_t start) {
  s.decode_us = ggml_time_us() - start;
  if (ids.empty()) return;
  SegmentResult segment;
  transcript_texts(m, ids, s.raw_text, segment.text);
  s.text = segment.text;
  s.segments.push_back(std::move(segment));
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.valid = true;
}

void warn_truncated(size_t n) {
  log_printf(
      TRANSCRIBE_LOG_WARN,
      "cohere run: output truncated at %d tokens \xE2\x80\x94 decode reached the context/budget before "
      "end-of-stream; transcript may be incomplete.",
      static_cast<int>(n));
}

}  // namespace

std::vector<std::string> prompt_pieces(const transcribe_run_params* params) {
  const std::string lang = params != nullptr && params->language != nullptr ? params->language : "en";
  const std::string tag = "<|" + lang + "|>";
  return {"\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
          "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
}

std::vector<int32_t> prompt_ids(const CohereModel& model, const transcribe_run_params* params,
                                std::string& unknown) {
  std::vector<int32_t> ids;
  for (const std::string& piece : prompt_pieces(params)) {
    const int32_t id = model.tokenizer.piece_to_id(piece);
    if (id < 0) {
      unknown = piece;
      return {};
    }
    ids.push_back(id);
  }
  return ids;
}

void transcript_texts(const CohereModel& model, const std::vector<int32_t>& ids, std::string& raw,
                      std::string& text) {
  raw = model.tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
  text = raw;
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
}

transcribe_status encode_one_to_host(CohereSession& session, const CohereModel& model, const float* features,
                                     int32_t n_mel_frames, std::vector<float>& out, int32_t& out_T_enc,
                                     int64_t& encode_us) {
  return encode_features(session, model, features, n_mel_frames, false, out, out_T_enc, encode_us);
}

transcribe_status run(transcribe_session* base, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (base == nullptr || samples == nullptr || n_samples < 1 || base->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<CohereSession&>(*base);
  const auto& m = static_cast<const CohereModel&>(*base->model);
  if (m.selection.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  const CohereHParams& hp = m.hparams;
  int frames = 0;
  transcribe_status st =
      encdec::compute_run_features(s, m.frontend, samples, n_samples, "cohere",
                                   "cohere run: model has no MelFrontend (load skipped?)", frames);
  if (st != TRANSCRIBE_OK) return st;
  st = encdec::check_input_length(frames, hp.subsampling_factor, hp.pos_emb_max_len,
                                  m.capabilities.max_audio_ms, "cohere");
  if (st != TRANSCRIBE_OK) return st;
  int32_t T_enc = 0;
  s.encode_us = 0;
  st = encode_features(s, m, s.mel.data(), frames, true, s.enc_host, T_enc, s.encode_us);
  if (st != TRANSCRIBE_OK) return st;

  std::string unknown;
  const std::vector<int32_t> prompt = prompt_ids(m, params, unknown);
  if (prompt.empty())
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: unknown prompt token '%s'",
                    unknown.c_str());

  const int32_t L = hp.dec.max_position;
  const int32_t n_ctx = (s.n_ctx >= 1 && s.n_ctx < L) ? s.n_ctx : L;
  // The prefill writes ten rows: a smaller cache would be written past its end.
  if (n_ctx < kPromptLength)
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                    "cohere run: decoder context (%d) is smaller than the %d-token prompt", n_ctx,
                    kPromptLength);
  const int32_t D = hp.dec.d_model;
  if (!encdec::fresh_kv_cache(s.kv_cache, n_ctx, T_enc, [&](CohereKvCache& cache) {
        return kv_cache_init(cache, m.selection.primary, n_ctx, T_enc, D, hp.dec.n_layers,
                             encdec::kv_type_for_flash(s.flash_attn));
      }))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "cohere run: KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
                    "transcribe_session_params.n_ctx or shorten the audio.");

  const int64_t decode_start = ggml_time_us();
  const encdec::DecoderSpec spec = m.decoder_spec();
  const bool dumping = debug_dump_enabled();
  const encdec::DecoderStartTexts texts{
      "cohere run: ggml_init for cross_kv failed \xE2\x80\x94 out of memory.",
      "cohere run: cross_kv graph allocation failed \xE2\x80\x94 out of memory.",
      "cohere run: ggml_init for decoder prompt failed \xE2\x80\x94 out of memory.",
      "cohere run: decoder prompt graph allocation failed \xE2\x80\x94 out of memory."};
  const int32_t eos = hp.eos_id;
  encdec::DecoderGraph pre;
  encdec::GreedyDecode d;
  st = encdec::start_greedy(s, m.weights.dec, spec, T_enc, prompt, dumping, texts, eos, pre, d);
  if (st != TRANSCRIBE_OK) return st;
  dump_decoder(pre);
  const int32_t room = n_ctx - kPromptLength;
  const encdec::GreedyRoom limits{kPromptLength, n_ctx, std::min(room, kMaxNewTokens), T_enc, eos};
  const encdec::GreedyPolicy policy{
      warn_truncated, "cohere run: new_compute_ctx failed (step) \xE2\x80\x94 out of memory.", true};
  st = encdec::greedy_decode(s, m.weights.dec, spec, limits, policy,
                             encdec::uses_step_graph(m.selection.primary_kind), d);
  if (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
    // A full cache was reported as the decode stopped.
    if (!d.truncated) warn_truncated(d.ids.size());
    s.truncated = true;
  }
  finish_transcript(s, m, d.ids, decode_start);
  return st;
}

}  // namespace transcribe::cohere
