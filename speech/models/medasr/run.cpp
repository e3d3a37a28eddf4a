// The MedASR session, its single and batched runs, and the CTC read-out.
#include <algorithm>
#include <memory>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/ctc_greedy.h"
#include "speech/core/debug_dump.h"
#include "speech/core/emission_results.h"
#include "speech/core/family_session.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/core/rotary_attention.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/session_compute.h"
#include "speech/core/session_graph.h"
#include "speech/models/medasr/encoder_graph.h"
#include "speech/models/medasr/session.h"

namespace transcribe::medasr {
namespace {

// Turns PCM samples into tokens in four stages: log-mel features, an encoder graph built for the
// exact input size, logits copied back to the host, and greedy CTC. The single and batched runs
// share the feature, graph preparation and decoding helpers. The session carries the features, the
// logits, the scheduler and the timings between stages, so one session serves one run at a time. A
// batch pads its utterances to the longest one and falls back to single runs when an input can't
// be used.
constexpr size_t kGraphContextBytes = 4u * 1024 * 1024;

// The null checks must come first, and the operation table must match before the cast, because
// only a medasr model may be read as MedAsrModel.
bool ready(const transcribe_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->ops != &medasr_arch_ops)
    return false;
  const auto* model = static_cast<const MedAsrModel*>(session->model);
  return model->selection.primary != nullptr && model->frontend.has_value();
}

transcribe_status out_of_memory(const char* what) {
  log_printf(TRANSCRIBE_LOG_ERROR,
             "medasr run: %s — out of memory. Split long audio into shorter segments (see "
             "transcribe_capabilities.max_audio_ms).",
             what);
  // Returned here so that a failing step can log and leave with one return statement.
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Log-mel features of one utterance, frame-major; 0 frames when the front-end fails.
transcribe_status features_of(const MedAsrModel& model, const float* samples, int32_t n, int threads,
                              std::vector<float>& out, int& frames) {
  std::vector<float> band_major;
  int bands = 0;
  frames = 0;
  const transcribe_status st =
      model.frontend->compute(samples, static_cast<size_t>(n), band_major, bands, frames, threads);
  if (st != TRANSCRIBE_OK) return st;
  out.assign(band_major.size(), 0.0f);
  // Transposes from one row per band to one row per frame. With 2 bands and 3 frames, band 1 of
  // frame 0 moves from index 1*3+0 = 3 to 0*2+1 = 1.
  for (int b = 0; b < bands; ++b)
    for (int t = 0; t < frames; ++t)
      out[static_cast<size_t>(t) * bands + b] = band_major[static_cast<size_t>(b) * frames + t];
  return TRANSCRIBE_OK;
}

// An index below 0 means a single run; otherwise the message names the utterance within the batch.
void warn_rope_range(const MedAsrHParams& hp, int t_enc, int index) {
  if (t_enc <= hp.max_pos_emb) return;
  // With 40 ms frames, for example, 1000 encoder frames are reported as 40.0 s.
  const double seconds = static_cast<double>(t_enc) * static_cast<double>(medasr_frame_ms(hp)) / 1000.0;
  const char* tail =
      "audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained on; "
      "transcription "
      "may be degraded past this point. See transcribe_capabilities.max_audio_ms.";
  // The string is used as a printf format, so the prefix must add no conversions, and those in the
  // tail must keep the order seconds, frames, limit.
  const std::string format = index < 0 ? std::string("medasr run: ") + tail
                                       : "medasr run: utterance " + std::to_string(index) + ": " + tail;
  log_printf(TRANSCRIBE_LOG_WARN, format.c_str(), seconds, t_enc, hp.max_pos_emb);
}

// Leaves the session with an allocated graph whose features, positions and batch norm inputs are
// filled. Length masks are left to the caller, who alone knows the real lengths. The features must
// already be in the session, packed for exactly this frame count and batch size.
transcribe_status prepare(MedAsrSession& s, const MedAsrModel& model, int frames, int batch, bool masks,
                          MedAsrEncoderGraph& g) {
  if (!new_compute_ctx(s, kGraphContextBytes)) return out_of_memory("compute context allocation failed");
  g = medasr_build_encoder(s.graph_ctx, model.tensors, model.hparams, frames, model.backend_name, batch,
                           masks);
  // A failed build shows up as a missing tensor or graph, so these are checked before anything
  // dereferences them.
  if (g.mel_in == nullptr || g.logits_raw == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, model.selection.backends, kSchedulerNodes))
    return out_of_memory("scheduler allocation failed");
  // Checked before allocation, so a graph that is too large ends the run without the attempt to
  // reserve its buffers.
  if (!graph_fits_memory(s.sched, g.graph, "medasr run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) return out_of_memory("encoder graph allocation failed");
  // Graph tensors have no storage until the allocation above, so no upload may move ahead of it.
  // The byte count comes from the host buffer, which therefore has to match the size of mel_in.
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
  if (g.positions != nullptr) set_sequential_positions(g.positions);
  // The graph decides how many blocks are filled, so the model needs a scale and a shift vector
  // for each of them.
  for (size_t i = 0; i < g.bn_scale.size(); ++i) {
    ggml_backend_tensor_set(g.bn_scale[i], model.bn_scale[i].data(), 0,
                            model.bn_scale[i].size() * sizeof(float));
    ggml_backend_tensor_set(g.bn_shift[i], model.bn_shift[i].data(), 0,
                            model.bn_shift[i].size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

// Decoding steps through the logits in rows of vocab_size, so a different row width would mix the
// scores of neighbouring frames.
bool logits_fit(const MedAsrEncoderGraph& g, const MedAsrHParams& hp) {
  return g.logits_raw->ne[0] == hp.vocab_size && g.logits_raw->ne[1] >= 1;
}

// Copies the whole tensor, which for a batch covers all utterances at their padded length.
void read_logits(MedAsrSession& s, const MedAsrEncoderGraph& g) {
  s.logits.resize(static_cast<size_t>(ggml_nelements(g.logits_raw)));
  ggml_backend_tensor_get(g.logits_raw, s.logits.data(), 0, s.logits.size() * sizeof(float));
}

}  // namespace

// Keeps the best id of each frame and drops repeats. With blank 0, best ids 7 7 0 7 2 7 give token
// 7 at frames 0, 3 and 5: the second 7 is a repeat, while the blank and the control id 2 each end
// a run.
MedAsrEmissions medasr_ctc_decode(const float* logits, int32_t vocab, int32_t frames, int32_t blank_id) {
  MedAsrEmissions out;
  // No vocabulary index is negative, so -1 lets the first token through, and likewise the first
  // one after a blank.
  int32_t prev = -1;
  for (int32_t t = 0; t < frames; ++t) {
    // The offset is computed in size_t because frames times vocabulary could exceed 32 bits.
    const int32_t k = ctc_frame_argmax(logits + static_cast<size_t>(t) * static_cast<size_t>(vocab), vocab);
    if (k == blank_id) {
      prev = -1;
      continue;
    }
    // Ids 1 to 3 are the tokenizer's control pieces: never text, but they still break a run.
    if (k != prev && (k < 1 || k > 3)) {
      out.ids.push_back(k);
      out.frames.push_back(t);
    }
    // Runs for unemitted control ids too, which is how they separate two equal tokens.
    prev = k;
  }
  return out;
}

// Works on a plain pointer and a row count, so the single run can pass the whole buffer and the
// batch a slice of it. The timing covers this utterance alone and replaces the previous value.
transcribe_status medasr_decode_utterance(MedAsrSession& s, const MedAsrModel& model, const float* logits,
                                          int32_t frames) {
  const int64_t t0 = ggml_time_us();
  const MedAsrEmissions e =
      medasr_ctc_decode(logits, model.hparams.vocab_size, frames, model.hparams.blank_id);
  set_frame_token_results(s, model.tokenizer, e, kTokenFrameMs);
  s.decode_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status medasr_session_init(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out) {
  return new_family_session<MedAsrSession>(model, &medasr_arch_ops, params, out);
}

transcribe_status medasr_run(transcribe_session* base, const float* samples, int32_t n_samples,
                             const transcribe_run_params* /*params*/) {
  // The sample checks and ready() must pass before the casts below.
  if (samples == nullptr || n_samples < 1 || !ready(base)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MedAsrSession&>(*base);
  const auto& model = static_cast<const MedAsrModel&>(*base->model);
  const MedAsrHParams& hp = model.hparams;
  // Abort is polled here, before the front-end starts; the rest of this function doesn't poll it
  // again.
  if (abort_requested(*base)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  int64_t t0 = ggml_time_us();
  int frames = 0;
  transcribe_status st = features_of(model, samples, n_samples, s.n_threads, s.features, frames);
  if (st != TRANSCRIBE_OK) return st;
  s.frontend_us = ggml_time_us() - t0;
  if (frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int t_enc = medasr_encoder_frames(hp, frames);
  // Subsampling can leave nothing of a short clip even when it has mel frames, so this needs its
  // own check.
  if (t_enc < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr run: input too short (%d mel frames give no encoder frame)",
               frames);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  warn_rope_range(hp, t_enc, -1);

  MedAsrEncoderGraph g;
  // One utterance has no padding, so the graph is built without length masks.
  st = prepare(s, model, frames, 1, false, g);
  if (st != TRANSCRIBE_OK) return st;
  dump_tensor("mel.in", g.mel_in, "mel.in");
  // Restarted so that encode_us leaves out building, allocating and uploading.
  t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us = ggml_time_us() - t0;
  if (debug_dump_enabled()) {
    for (ggml_tensor* tap : g.taps) dump_tensor(ggml_get_name(tap), tap, ggml_get_name(tap));
    dump_tensor("dec.enc_out", g.out_norm, "dec.enc_out");
  }
  if (!logits_fit(g, hp)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)",
               static_cast<int>(g.logits_raw->ne[0]), static_cast<int>(g.logits_raw->ne[1]));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  read_logits(s, g);
  // The row count comes from the graph's own output. The pointer refers to the session's buffer,
  // which must not be resized while decoding reads it.
  return medasr_decode_utterance(s, model, s.logits.data(), static_cast<int32_t>(g.logits_raw->ne[1]));
}

transcribe_status medasr_run_batch(transcribe_session* base, const float* const* samples,
                                   const int32_t* n_samples, int32_t count,
                                   const transcribe_run_params* params) {
  if (samples == nullptr || n_samples == nullptr || count < 1 || !ready(base))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MedAsrSession&>(*base);
  const auto& model = static_cast<const MedAsrModel&>(*base->model);
  const MedAsrHParams& hp = model.hparams;
  debug_dump_init();

  std::vector<std::vector<float>> features(static_cast<size_t>(count));
  std::vector<int> frames(static_cast<size_t>(count), 0);
  int64_t t0 = ggml_time_us();
  // An utterance too short for one encoder frame is left to the single run's checks.
  const bool all_usable = parallel_for(count, s.n_threads, [&](int i) {
    const size_t u = static_cast<size_t>(i);
    if (samples[i] == nullptr || n_samples[i] < 1) return false;
    // Each worker asks the front-end for one thread, since the loop already spreads utterances
    // over the session's threads. Workers write only to their own slot, so no lock is needed.
    return features_of(model, samples[i], n_samples[i], 1, features[u], frames[u]) == TRANSCRIBE_OK &&
           medasr_encoder_frames(hp, frames[u]) >= 1;
  });
  const int64_t frontend_us = ggml_time_us() - t0;
  // One unusable utterance sends the whole batch through single runs, so the others still get
  // results and the bad one gets its own status. The features computed so far are dropped.
  if (!all_usable) return run_each_utterance(&s, medasr_run, samples, n_samples, count, params);

  const int t_max = *std::max_element(frames.begin(), frames.end());
  // Masks are needed only when some utterance is padded; equal lengths use the simpler graph.
  const bool masks = std::any_of(frames.begin(), frames.end(), [&](int t) { return t != t_max; });
  const size_t mels = static_cast<size_t>(hp.num_mels);
  // Every utterance gets a slot of t_max rows, and the zero fill becomes its padding. With 80 mels
  // and lengths 100 and 60, the second slot starts at 8000, receives 4800 values and keeps 3200
  // zeros.
  s.features.assign(static_cast<size_t>(count) * static_cast<size_t>(t_max) * mels, 0.0f);
  for (size_t i = 0; i < features.size(); ++i)
    std::copy(features[i].begin(), features[i].end(),
              s.features.begin() + static_cast<long>(i * t_max * mels));

  MedAsrEncoderGraph g;
  transcribe_status st = prepare(s, model, t_max, count, masks, g);
  if (st != TRANSCRIBE_OK) return st;
  // The padded encoder length shared by all slots; the lengths below hold the real one of each
  // utterance.
  const int t_enc = static_cast<int>(g.logits_raw->ne[1]);
  std::vector<int> lengths(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    lengths[static_cast<size_t>(i)] = medasr_encoder_frames(hp, frames[static_cast<size_t>(i)]);
    warn_rope_range(hp, lengths[static_cast<size_t>(i)], i);
  }
  // Filled only now because the masks have no storage before prepare() has allocated the graph.
  // Both depend on this one test, so the builder has to create them together.
  if (g.attn_pad_mask != nullptr) {
    fill_additive_length_mask(g.attn_pad_mask, lengths, t_enc, count);
    fill_binary_length_mask(g.conv_pad_mask, lengths, t_enc, count);
  }
  use_run_threads(s, GraphSize::window, nullptr);
  t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "medasr run_batch: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t encode_us = ggml_time_us() - t0;
  if (debug_dump_enabled()) {
    std::vector<float> rows(static_cast<size_t>(ggml_nelements(g.out_norm)));
    ggml_backend_tensor_get(g.out_norm, rows.data(), 0, rows.size() * sizeof(float));
    // The tensor stores hidden values contiguously per frame, so utterance i starts i blocks in,
    // and the dumped shape lists frames first.
    const size_t block = static_cast<size_t>(t_enc) * static_cast<size_t>(hp.hidden);
    for (int32_t i = 0; i < count; ++i) {
      const int64_t shape[2] = {t_enc, hp.hidden};
      dump_host_f32(("dec.enc_out.b" + std::to_string(i)).c_str(), rows.data() + i * block,
                    static_cast<int64_t>(block), shape, 2, "dec.enc_out");
    }
  }
  if (!logits_fit(g, hp)) return TRANSCRIBE_ERR_GGUF_LOAD;
  read_logits(s, g);
  // Takes the buffer out of the session without copying, so the slices stay valid whatever
  // decoding changes in the session.
  const std::vector<float> logits = std::move(s.logits);
  // Slots are spaced by the padded length, but only the real rows are decoded. With t_enc 25 and a
  // length of 15, utterance 1 starts at row 25 and stops after row 39, so its padding yields no
  // tokens.
  const size_t stride = static_cast<size_t>(t_enc) * static_cast<size_t>(hp.vocab_size);
  return run_batch_collect(&s, count, logits.data(), stride, encode_us, frontend_us,
                           [&](int i, const float* data) {
                             return medasr_decode_utterance(s, model, data, lengths[static_cast<size_t>(i)]);
                           });
}

}  // namespace transcribe::medasr
