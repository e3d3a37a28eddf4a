#include "speech/models/canary/run.h"
#include "speech/core/memory_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/conformer_stack.h"
#include "speech/core/debug_dump.h"
#include "speech/core/encdec_batch.h"
#include "speech/core/encdec_greedy.h"
#include "speech/core/log.h"
#include "speech/models/canary/graphs.h"
#include "speech/models/canary/model.h"
#include "speech/models/canary/prompt.h"
#include "speech/models/canary/session.h"

namespace transcribe::canary {
namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr int32_t kMaxNewTokens = 512;

void dump_encoder(const CanaryEncoderGraph& g) {
  if (!debug_dump_enabled()) return;
  dump_tensor_if("enc.mel.in", g.mel, "encoder.mel");
  dump_tensor_if("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
  dump_tensor_if("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
  dump_block_output("enc", "encoder", 0, g.block0_out);
  dump_block_output("enc", "encoder", g.mid_index, g.mid_out);
  dump_block_output("enc", "encoder", g.last_index, g.last_out);
  dump_tensor_if("enc.native", g.native_out, "encoder.native_out");
  dump_tensor_if("enc.final", g.output, "encoder.final");
}

void dump_decoder(const encdec::DecoderGraph& g) {
  if (!debug_dump_enabled()) return;
  char name[96];
  char stage[96];
  for (size_t l = 0; l < g.self_attn_out.size(); ++l) {
    const int i = static_cast<int>(l);
    std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", i);
    std::snprintf(stage, sizeof stage, "decoder.layer%d.self_attn", i);
    dump_tensor_if(name, g.self_attn_out[l], stage);
    std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", i);
    std::snprintf(stage, sizeof stage, "decoder.layer%d.cross_attn", i);
    dump_tensor_if(name, g.cross_attn_out[l], stage);
    std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", i);
    std::snprintf(stage, sizeof stage, "decoder.layer%d.ffn", i);
    dump_tensor_if(name, g.ffn_out[l], stage);
  }
}

// The capacity of the session's cache: its n_ctx when it is below the model's positions.
int32_t context_for(const CanarySession& s, const CanaryHParams& hp) {
  return (s.n_ctx >= 1 && s.n_ctx < hp.dec.max_position) ? s.n_ctx : hp.dec.max_position;
}

// Encoder over band-major features, its output copied to `out`. `single` selects the
// single run's messages; the batched run keeps most failures quiet.
transcribe_status encode_features(CanarySession& s, const CanaryModel& m, const float* features,
                                  int32_t n_frames, bool single, std::vector<float>& out, int32_t& T_enc,
                                  int64_t& encode_us) {
  const char* who = single ? "canary run" : "canary encode_one_to_host";
  if (n_frames < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!new_compute_ctx(s, 8 * kMiB))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "%s: compute context allocation failed \xE2\x80\x94 out of memory.", who);
  CanaryEncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, m.hparams, n_frames,
                                             encdec::kv_cast_for_flash(s.flash_attn), s.use_flash_encoder,
                                             m.backend_name.c_str());
  if (g.mel == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, m.selection))
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: ggml_backend_sched_new failed");
  if (!graph_fits_memory(s.sched, g.graph, who)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "%s: encoder graph allocation failed \xE2\x80\x94 out of memory.", who);
  ggml_backend_tensor_set(g.mel, features, 0, ggml_nbytes(g.mel));
  if (g.pos_emb != nullptr) {
    fill_stack_position_table(s.pos_table, static_cast<int32_t>(g.pos_emb->ne[0]),
                              static_cast<int32_t>(g.pos_emb->ne[1]));
    ggml_backend_tensor_set(g.pos_emb, s.pos_table.data(), 0, ggml_nbytes(g.pos_emb));
  }
  const int64_t t0 = ggml_time_us();
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    if (single) return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "canary run: encoder compute failed (%d)", status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  encode_us += ggml_time_us() - t0;
  if (single) dump_encoder(g);
  return encdec::take_encoder_output(s, g.output, "canary", single, out, T_enc);
}

}  // namespace

std::string transcript_text(const CanaryModel& model, const std::vector<int32_t>& ids, bool keep_special) {
  std::vector<int32_t> text_ids;
  text_ids.reserve(ids.size());
  for (int32_t id : ids)
    if (keep_special || !model.tokenizer.is_control(id)) text_ids.push_back(id);
  std::string text = model.tokenizer.decode(text_ids.data(), static_cast<int32_t>(text_ids.size()));
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

void finish_transcript(CanarySession& s, const CanaryModel& m, const std::vector<int32_t>& ids,
                       int64_t decode_start_us, bool keep_special) {
  s.decode_us = ggml_time_us() - decode_start_us;
  if (ids.empty()) return;
  SegmentResult segment;
  segment.text = transcript_text(m, ids, keep_special);
  s.text = segment.text;
  s.segments.push_back(std::move(segment));
  s.raw_text = m.tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.valid = true;
}

transcribe_status encode_one_to_host(CanarySession& session, const CanaryModel& model, const float* features,
                                     int32_t n_mel_frames, std::vector<float>& out, int32_t& out_T_enc,
                                     int64_t& encode_us) {
  return encode_features(session, model, features, n_mel_frames, false, out, out_T_enc, encode_us);
}

transcribe_status run(transcribe_session* base, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (base == nullptr || samples == nullptr || base->model == nullptr || n_samples < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<CanarySession&>(*base);
  const auto& m = static_cast<const CanaryModel&>(*base->model);
  if (m.selection.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  const CanaryHParams& hp = m.hparams;
  const CanaryRequest req = canary_request(params);

  int n_frames = 0;
  transcribe_status st = encdec::compute_run_features(s, m.frontend, samples, n_samples, "canary",
                                                      "canary run: model has no MelFrontend", n_frames);
  if (st != TRANSCRIBE_OK) return st;
  st = encdec::check_input_length(n_frames, hp.subsampling_factor, hp.pos_emb_max_len,
                                  m.capabilities.max_audio_ms, "canary");
  if (st != TRANSCRIBE_OK) return st;

  int32_t T_enc = 0;
  s.encode_us = 0;
  st = encode_features(s, m, s.mel.data(), n_frames, true, s.enc_host, T_enc, s.encode_us);
  if (st != TRANSCRIBE_OK) return st;

  const int32_t src = language_token_id(hp, req.source.c_str());
  if (src < 0)
    return log_fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                    "canary run: source language '%s' has no token id (model supports %zu langs)",
                    req.source.c_str(), hp.lang_codes.size());
  const int32_t tgt = language_token_id(hp, req.target.c_str());
  if (tgt < 0)
    return log_fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                    "canary run: target language '%s' has no token id (model supports %zu langs)",
                    req.target.c_str(), hp.lang_codes.size());
  if (req.task == "translate" && !translation_pair_allowed(hp, req.source.c_str(), req.target.c_str()))
    return log_fail(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
                    "canary run: translation pair '%s>%s' is not advertised", req.source.c_str(),
                    req.target.c_str());
  const std::vector<int32_t> prompt = build_prompt(m, src, tgt, req);
  if (prompt.empty())
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "canary run: failed to build prompt for format='%s'",
                    hp.prompt_format.c_str());
  const int32_t W = static_cast<int32_t>(prompt.size());

  const int32_t C = context_for(s, hp);
  // The prefill writes W rows: a smaller cache would be written past its end.
  if (C < W)
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                    "canary run: decoder context (%d) is smaller than the %d-token prompt", C, W);
  const int32_t D = hp.dec.d_model;
  const int32_t L = hp.dec.n_layers;
  if (!encdec::fresh_kv_cache(s.kv_cache, C, T_enc, [&](CanaryKvCache& cache) {
        return kv_cache_init(cache, m.selection.primary, C, T_enc, D, L,
                             encdec::kv_type_for_flash(s.flash_attn));
      }))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) "
                    "\xE2\x80\x94 out of "
                    "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                    C, T_enc, D, L);

  const int64_t decode_start = ggml_time_us();
  const encdec::DecoderSpec spec = m.decoder_spec();
  const bool dumping = debug_dump_enabled();
  const encdec::DecoderStartTexts texts{
      "canary run: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.",
      "canary run: cross-KV graph allocation failed \xE2\x80\x94 out of memory.",
      "canary run: decoder-prompt compute context allocation failed \xE2\x80\x94 out of memory.",
      "canary run: decoder-prompt graph allocation failed \xE2\x80\x94 out of memory."};
  const int32_t E = m.stop_token_id;
  encdec::DecoderGraph pre;
  encdec::GreedyDecode d;
  st = encdec::start_greedy(s, m.weights.dec, spec, T_enc, prompt, dumping, texts, E, pre, d);
  if (st != TRANSCRIBE_OK) return st;
  dump_decoder(pre);
  const encdec::GreedyRoom room{W, C, std::min(C - W, kMaxNewTokens), T_enc, E};
  const encdec::GreedyPolicy policy{
      nullptr, "canary run: step compute context allocation failed \xE2\x80\x94 out of memory.", false};
  st = encdec::greedy_decode(s, m.weights.dec, spec, room, policy,
                             encdec::uses_step_graph(m.selection.primary_kind), d);
  if (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
    s.truncated = true;
    log_printf(TRANSCRIBE_LOG_WARN,
               "canary run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
               "/ decoder "
               "context (%d) before end-of-stream; the transcript may be incomplete.",
               static_cast<int>(d.ids.size()), C);
  }
  finish_transcript(s, m, d.ids, decode_start, req.keep_special);
  return st;
}

}  // namespace transcribe::canary
