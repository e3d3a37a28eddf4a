/*
 * Transcribes one recording: mel features, encoder graph, then a decoder chosen by the model's
 * head. parakeet_run checks its input, clears old results and hands over to the multitalker run or
 * to parakeet_run_offline. The offline run can be tied to one speaker, either by blanking mel
 * frames or by feeding activity masks to the encoder. parakeet_encode leaves its output in
 * s.enc_host, from which parakeet_decode fills s.emissions and builds the results, so the two must
 * run in that order. The prompt, mask and position helpers prepare the graph's inputs.
 */
#include "speech/models/parakeet/run.h"
#include "speech/core/memory_bound.h"

#include <algorithm>
#include <cmath>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/session_graph.h"
#include "speech/models/parakeet/encoder_graph.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/multitalker.h"
#include "speech/models/parakeet/session.h"

namespace transcribe::parakeet {
namespace {

constexpr size_t kComputeCtxBytes = 4u * 1024 * 1024;

}  // namespace

void upload_position_inputs(ParakeetSession& session, const ParakeetModel& model,
                            const ParakeetEncoderGraph& g) {
  // Both inputs are optional in the graph. They can be written only after the graph is allocated,
  // and must be in place before it is computed.
  if (g.pos_emb != nullptr) {
    fill_position_table(session.pos_table, static_cast<int32_t>(g.pos_emb->ne[0]),
                        static_cast<int32_t>(g.pos_emb->ne[1]), g.pos_center);
    ggml_backend_tensor_set(g.pos_emb, session.pos_table.data(), 0, ggml_nbytes(g.pos_emb));
    dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
  }
  // The tensor's own size sets the mask size, and the context limits come from the model. Other
  // attention styles get no mask from here.
  if (g.chunk_mask != nullptr && model.hparams.att_context_style == AttContextStyle::chunked_limited) {
    fill_chunk_mask(session.mask, static_cast<int32_t>(g.chunk_mask->ne[0]), model.hparams.att_context_left,
                    model.hparams.att_context_right);
    ggml_backend_tensor_set(g.chunk_mask, session.mask.data(), 0, ggml_nbytes(g.chunk_mask));
    dump_tensor("enc.attn.chunked_mask", g.chunk_mask, "encoder.attn.chunked_mask");
  }
}

// Returns -1 both for a model without prompts and for an unknown language. A null or empty
// language picks the automatic prompt if there is one, else the first in the list. Names must
// match exactly, including case.
int32_t prompt_id_for_language(const ParakeetHparams& hp, const char* language) {
  if (!hp.has_prompts()) return -1;
  if (language == nullptr || language[0] == '\0') {
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices[0];
  }
  for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
    if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
  }
  return -1;
}

// Width varies fastest, then frames, then batch: width 4, two frames and id 3 set entries 3 and 7.
// On false, out may already be partly filled and should not be used.
bool build_prompt_one_hot(std::vector<float>& out, int32_t width, int32_t frames, int32_t batch,
                          const std::vector<int32_t>& ids) {
  if (ids.empty() || width < 1 || frames < 0 || batch < 1) return false;
  out.assign(static_cast<size_t>(width) * frames * batch, 0.0f);
  for (int32_t b = 0; b < batch; ++b) {
    // Batch items beyond the end of ids share the first id, so one id can serve a whole batch.
    const int32_t id = b < static_cast<int32_t>(ids.size()) ? ids[b] : ids[0];
    if (id < 0 || id >= width) return false;
    for (int32_t f = 0; f < frames; ++f) out[(static_cast<size_t>(b) * frames + f) * width + id] = 1.0f;
  }
  return true;
}

transcribe_status parakeet_run(transcribe_session* session, const float* samples, int32_t n_samples,
                               const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& model = *static_cast<const ParakeetModel*>(session->model);
  if (model.selection.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Done before the split, because the multitalker run returns early without clearing when nobody
  // is heard.
  session_clear_results(session);
  auto& s = *static_cast<ParakeetSession*>(session);
  // When the model has no diarizer, a request to diarize falls through to plain transcription and
  // is not an error.
  if (params != nullptr && params->diarize == TRANSCRIBE_TOGGLE_ON && model.diarizer != nullptr)
    return parakeet_run_multitalker(s, model, samples, n_samples, params);
  return parakeet_run_offline(s, model, samples, n_samples, params);
}

std::vector<float> speaker_mask_values(const std::vector<float>& activity, float fallback, int32_t frames,
                                       const std::vector<int32_t>& kept) {
  // Aligns activity with the end of the frames: three values over five frames leave the first two
  // at the fallback, and surplus values are dropped from the front. If kept is given, the result
  // has one value per kept frame: kept = {1, 4} then picks the fallback and the third value.
  std::vector<float> built(static_cast<size_t>(std::max(frames, 0)), fallback);
  const size_t n = std::min(built.size(), activity.size());
  std::copy(activity.end() - static_cast<std::ptrdiff_t>(n), activity.end(),
            built.end() - static_cast<std::ptrdiff_t>(n));
  if (kept.empty()) return built;
  std::vector<float> out(kept.size(), fallback);
  for (size_t i = 0; i < kept.size(); ++i)
    if (kept[i] >= 0 && kept[i] < frames) out[i] = built[static_cast<size_t>(kept[i])];
  return out;
}

// Mode 0: the speaker's silent mel frames are blanked (exact zeros become the fill value).
static void mask_mel_features(std::vector<float>& mel, int n_mels, int n_frames, int32_t subsampling,
                              const SpeakerSupervision& sup) {
  const int32_t s = subsampling >= 1 ? subsampling : 8;
  for (int b = 0; b < n_mels; ++b)
    for (int t = 0; t < n_frames; ++t) {
      float& v = mel[static_cast<size_t>(b) * n_frames + t];
      const size_t k = static_cast<size_t>(t / s);
      // Exact zeros are tested first and take the fill even while the speaker talks; only other
      // values are blanked. Frames past the end of the activity count as silent.
      if (v == 0.0f) {
        v = sup.fill_value;
      } else if (k >= sup.speaker_activity.size() || sup.speaker_activity[k] <= sup.threshold) {
        v = 0.0f;
      }
    }
}

transcribe_status parakeet_run_offline(ParakeetSession& s, const ParakeetModel& model, const float* samples,
                                       int32_t n_samples, const transcribe_run_params* params,
                                       const SpeakerSupervision* supervision) {
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  if (!model.frontend.has_value()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  int64_t start = ggml_time_us();
  int n_mels = 0;
  int n_frames = 0;
  transcribe_status st =
      model.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, 0);
  if (st != TRANSCRIBE_OK) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)",
               transcribe_status_string(st));
    return st;
  }
  s.frontend_us = ggml_time_us() - start;
  // Changes s.mel in place, so it has to run before the encoder reads it.
  if (supervision != nullptr && supervision->mode == 0)
    mask_mel_features(s.mel, n_mels, n_frames, model.hparams.subsampling_factor, *supervision);

  int32_t T = 0;
  int32_t D = 0;
  // Only mode 1 passes the supervision on. In mode 0 the speaker is already expressed in the mel
  // features, and the encoder runs as for a plain recording.
  st = parakeet_encode(s, model, params, s.mel.data(), n_frames, T, D,
                       supervision != nullptr && supervision->mode == 1 ? supervision : nullptr);
  if (st != TRANSCRIBE_OK) return st;
  return parakeet_decode(s, model, params, s.enc_host.data(), T, D, -1,
                         model.hparams.has_prompts() ? "dec.enc_out_prompted" : nullptr);
}

transcribe_status parakeet_encode(ParakeetSession& s, const ParakeetModel& model,
                                  const transcribe_run_params* params, const float* mel, int32_t n_frames,
                                  int32_t& T, int32_t& D, const SpeakerSupervision* supervision) {
  const bool dumping = debug_dump_enabled();
  if (!recreate_compute_ctx(s, kComputeCtxBytes)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const ParakeetHparams& hp = model.hparams;
  // Speaker supervision keeps only the kept frames that exist after subsampling.
  const int32_t pre_frames =
      subsample_thrice(n_frames, hp.att_context_style == AttContextStyle::chunked_limited);
  // Filtered before the graph is built, because n_keep fixes the size of its inputs and must agree
  // with the values uploaded later. offline_speakers may list one frame past the end, which is
  // dropped here.
  std::vector<int32_t> kept;
  if (supervision != nullptr)
    for (int32_t f : supervision->kept_frames)
      if (f >= 0 && f < pre_frames) kept.push_back(f);
  EncoderGraphOptions options;
  options.speaker_supervision = supervision != nullptr;
  options.n_keep = static_cast<int32_t>(kept.size());
  ParakeetEncoderGraph g = build_parakeet_encoder_graph(s.graph_ctx, model.weights, hp, n_frames,
                                                        kv_type_for_flash_setting(s.flash_attn),
                                                        model.backend_name.c_str(), nullptr, 1, options);
  if (g.mel == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Without the mask inputs the run would ignore the chosen speaker, so it is refused.
  if (supervision != nullptr && (g.spk_mask == nullptr || g.bg_mask == nullptr)) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "parakeet run: speaker supervision requested but model has no spk kernel");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!ensure_scheduler(s, model)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_new failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Checked before allocation, so that a graph too large for memory is reported as out of memory
  // and not as a failed allocation.
  if (!graph_fits_memory(s.sched, g.graph, "parakeet run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_alloc_graph failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t start = ggml_time_us();
  // Inputs are written only now, because graph tensors have no storage before allocate_graph.
  ggml_backend_tensor_set(g.mel, mel, 0, ggml_nbytes(g.mel));
  if (dumping) dump_tensor("enc.mel.in", g.mel, "encoder.mel");
  if (supervision != nullptr) {
    // The fallbacks differ on purpose of the masks: a frame without diarization counts as the
    // speaker talking (1) with no one in the background (0).
    const std::vector<float> spk = speaker_mask_values(supervision->speaker_activity, 1.0f, pre_frames, kept);
    const std::vector<float> bg =
        speaker_mask_values(supervision->background_activity, 0.0f, pre_frames, kept);
    ggml_backend_tensor_set(g.spk_mask, spk.data(), 0, ggml_nbytes(g.spk_mask));
    ggml_backend_tensor_set(g.bg_mask, bg.data(), 0, ggml_nbytes(g.bg_mask));
    if (g.keep != nullptr) ggml_backend_tensor_set(g.keep, kept.data(), 0, ggml_nbytes(g.keep));
  }

  if (g.prompt_one_hot != nullptr) {
    const char* language = params != nullptr ? params->language : nullptr;
    const int32_t p = prompt_id_for_language(hp, language);
    // Returns before any computation. The message prints quotes only around a real language name,
    // not around the null marker.
    if (p < 0) {
      log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run: language %s%s%s not in prompt dictionary",
                 language != nullptr ? "\"" : "", language != nullptr ? language : "<null>",
                 language != nullptr ? "\"" : "");
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> one_hot;
    const int32_t width = static_cast<int32_t>(g.prompt_one_hot->ne[0]);
    if (!build_prompt_one_hot(one_hot, width, static_cast<int32_t>(g.prompt_one_hot->ne[1]), 1, {p})) {
      log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run: prompt_id %d out of range [0, %d)", p, width);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(g.prompt_one_hot, one_hot.data(), 0, ggml_nbytes(g.prompt_one_hot));
  }
  upload_position_inputs(s, model, g);

  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us = ggml_time_us() - start;
  // Reset here so that a decode that fails afterwards does not leave the time of an earlier run.
  s.decode_us = 0;
  if (dumping) dump_encoder(g, hp.n_layers);

  s.enc_out = g.output;
  // ggml lists the fastest dimension first, so each of the T frames is a run of D consecutive
  // floats. The dumps name the same layout as {T, D}.
  D = static_cast<int32_t>(g.output->ne[0]);
  T = static_cast<int32_t>(g.output->ne[1]);
  if (D < 1 || T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", D, T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.enc_host.resize(static_cast<size_t>(D) * T);
  // Copies the output to host memory, since the decoders take a plain float pointer and the tensor
  // may live on another device.
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (dumping && hp.has_prompts()) {
    std::vector<float> plain(static_cast<size_t>(D) * T);
    // For prompted models the dump also records enc_final, apart from the output that
    // parakeet_decode dumps under the prompted name.
    ggml_backend_tensor_get(g.enc_final, plain.data(), 0, plain.size() * sizeof(float));
    const int64_t shape[2] = {T, D};
    dump_host_f32("dec.enc_out", plain.data(), static_cast<int64_t>(plain.size()), shape, 2,
                  "decoder.enc_out");
  }
  return TRANSCRIBE_OK;
}

transcribe_status parakeet_decode(ParakeetSession& s, const ParakeetModel& model,
                                  const transcribe_run_params* params, const float* enc, int32_t T, int32_t D,
                                  int32_t batch_index, const char* dump_name) {
  if (debug_dump_enabled()) {
    std::string name = dump_name != nullptr ? dump_name : "dec.enc_out";
    // A negative index means a single recording, whose dump name gets no suffix; batch item 2 ends
    // in .b2.
    if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
    const int64_t shape[2] = {T, D};
    dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * D, shape, 2,
                  dump_name != nullptr ? "decoder.enc_out_prompted" : "decoder.enc_out");
  }
  // Emptied first so that results are built from this decode alone when a session is used again.
  s.emissions.clear();
  const int64_t start = ggml_time_us();
  transcribe_status st = TRANSCRIBE_OK;
  switch (model.hparams.head_kind) {
    case ParakeetHeadKind::tdt:
      st = decode_tdt(model.decoder, enc, T, D, s.n_threads, s.emissions, &s);
      break;
    case ParakeetHeadKind::rnnt:
      st = decode_rnnt(model.decoder, enc, T, D, s.n_threads, s.emissions, &s);
      break;
    case ParakeetHeadKind::ctc:
      st = decode_ctc(model.decoder, enc, T, D, s.n_threads, s.emissions);
      break;
  }
  if (st != TRANSCRIBE_OK) return st;
  // Set only on success, and before the results are built, so it measures the decoder alone.
  s.decode_us = ggml_time_us() - start;
  return parakeet_build_results(s, model, params);
}

}  // namespace transcribe::parakeet
