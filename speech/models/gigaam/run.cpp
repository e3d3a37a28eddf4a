// The GigaAM session and its single and batched runs.
#include <algorithm>
#include <memory>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/family_session.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/core/rotary_attention.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/session_compute.h"
#include "speech/core/session_graph.h"
#include "speech/models/gigaam/encoder_graph.h"
#include "speech/models/gigaam/session.h"

namespace transcribe::gigaam {
namespace {

// Mel rows are computed on the host, encoded by a ggml graph, copied back and handed to
// gigaam_decode_utterance. Both runs go through prepare, which sets up the graph for the current
// frame count, and they write the mel and mask inputs only after it succeeds, because allocation
// is what gives those tensors memory. The batched run pads the utterances to the longest one and
// encodes them in one graph, falling back to one gigaam_run per utterance when any of them is
// unusable. The session's features and encoded vectors are reused as scratch, so two runs must not
// share a session at the same time.
constexpr size_t kGraphContextBytes = 4u * 1024 * 1024;
constexpr int64_t kTrainedWindowMs = 25000;
constexpr int kTrainedWindowSeconds = 25;

// The ops pointer acts as the type tag: only when it equals gigaam_arch_ops is the downcast to
// GigaamModel valid. Both runs therefore call this before their own casts, and the null tests must
// stay ahead of the comparison.
bool ready(const transcribe_session* session) {
  if (session == nullptr || session->model == nullptr || session->model->ops != &gigaam_arch_ops)
    return false;
  return static_cast<const GigaamModel*>(session->model)->selection.primary != nullptr;
}

// The sample count is 64-bit so that the multiplication by 1000 cannot overflow for any int32
// length. At 16000 Hz, 400000 samples give exactly 25000 ms and stay silent, while 480000 give
// 30000 ms and are reported as 30.0 s. A negative index means a single run, so no utterance number
// is printed.
void warn_long(int64_t n_samples, int32_t rate, int index) {
  if (rate < 1) return;
  const int64_t ms = n_samples * 1000 / rate;
  if (ms <= kTrainedWindowMs) return;
  const char* tail =
      "beyond the ~%d s window this model was trained on; transcription may be degraded. Split long audio "
      "into "
      "<=%d s segments. See transcribe_capabilities.max_audio_ms.";
  // The joined text is itself a printf format: one %.1f for the length, then two %d from the tail.
  // The arguments below must keep that order and those types in both variants.
  const std::string format =
      index < 0 ? std::string("gigaam run: audio is %.1f s, ") + tail
                : "gigaam run: utterance " + std::to_string(index) + ": audio is %.1f s, " + tail;
  log_printf(TRANSCRIBE_LOG_WARN, format.c_str(), static_cast<double>(ms) / 1000.0, kTrainedWindowSeconds,
             kTrainedWindowSeconds);
}

transcribe_status out_of_memory(const char* what) {
  log_printf(TRANSCRIBE_LOG_ERROR,
             "gigaam run: %s — out of memory. Split long audio into shorter segments (see "
             "transcribe_capabilities.max_audio_ms).",
             what);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Graph context, encoder graph, scheduler and allocation, shared by both runs.
transcribe_status prepare(GigaamSession& s, const GigaamModel& model, int frames, int batch, bool masks,
                          GigaamEncoderGraph& g) {
  // The order matters: the graph needs the context, the memory check needs both scheduler and
  // graph, and it comes before allocation so that an oversized graph is refused without being
  // allocated.
  if (!new_compute_ctx(s, kGraphContextBytes)) return out_of_memory("compute context allocation failed");
  g = gigaam_build_encoder(s.graph_ctx, model.tensors, model.hparams, frames, model.backend_name, batch,
                           masks);
  if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, model.selection.backends, kSchedulerNodes))
    return out_of_memory("scheduler allocation failed");
  if (!graph_fits_memory(s.sched, g.graph, "gigaam run")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) return out_of_memory("encoder graph allocation failed");
  // Positions can be written only now that the tensor has memory. A graph without a positions
  // input is accepted and skipped.
  if (g.positions != nullptr) set_sequential_positions(g.positions);
  return TRANSCRIBE_OK;
}

// Copies "rnnt.encoded" ([d_model, T_enc, B], time-major rows) to the host.
void read_encoded(GigaamSession& s, const GigaamEncoderGraph& g) {
  // The element count covers the whole batch, so the same copy serves one utterance or B of them
  // laid end to end.
  s.encoded.resize(static_cast<size_t>(ggml_nelements(g.encoded)));
  ggml_backend_tensor_get(g.encoded, s.encoded.data(), 0, s.encoded.size() * sizeof(float));
}

void dump_taps(const GigaamEncoderGraph& g) {
  for (ggml_tensor* t : g.taps) dump_tensor(ggml_get_name(t), t, ggml_get_name(t));
}

}  // namespace

transcribe_status gigaam_session_init(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out) {
  return new_family_session<GigaamSession>(model, &gigaam_arch_ops, params, out);
}

transcribe_status gigaam_run(transcribe_session* base, const float* samples, int32_t n_samples,
                             const transcribe_run_params* /*params*/) {
  if (samples == nullptr || n_samples < 1 || !ready(base)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<GigaamSession&>(*base);
  const auto& model = static_cast<const GigaamModel&>(*base->model);
  // An abort that is already pending ends the run here, before the front-end does any work.
  if (abort_requested(*base)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  warn_long(n_samples, model.hparams.sample_rate, -1);

  int64_t t0 = ggml_time_us();
  int frames = 0;
  transcribe_status st =
      gigaam_frontend_compute(model.frontend, samples, n_samples, s.n_threads, s.features, frames);
  if (st != TRANSCRIBE_OK) return st;
  s.frontend_us = ggml_time_us() - t0;
  const int64_t mel_shape[2] = {model.hparams.num_mels, frames};
  dump_host_f32("frontend.mel.out", s.features.data(), static_cast<int64_t>(s.features.size()), mel_shape, 2,
                "frontend.mel.out");
  if (frames < 1) return TRANSCRIBE_ERR_GGUF_LOAD;

  GigaamEncoderGraph g;
  st = prepare(s, model, frames, 1, false, g);
  if (st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
  dump_tensor("enc.mel.in", g.mel_in, "enc.mel.in");
  t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us = ggml_time_us() - t0;
  dump_taps(g);
  if (g.encoded == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The encoded rows are needed by both heads, whatever the tensor's name suggests; only the debug
  // dump below depends on the head type.
  read_encoded(s, g);
  if (!model.hparams.head_is_ctc) dump_tensor("rnnt.encoded", g.encoded, "rnnt.encoded");
  return gigaam_decode_utterance(s, model, s.encoded.data(), static_cast<int>(g.encoded->ne[1]),
                                 model.hparams.d_model, -1);
}

namespace {

// Gives one row of `extent` values per utterance, 1 for real frames and 0 for padding. The count
// is a division rounded up: 10 mel frames leave (10-1)/2+1 = 5 at divisor 2 and (10-1)/4+1 = 3 at
// divisor 4. The cap at extent keeps the fill inside its own row. Frame counts must be at least 1,
// which the caller has checked by then.
std::vector<float> stage_mask(const std::vector<int>& mel_frames, int64_t extent, int divisor) {
  std::vector<float> mask(static_cast<size_t>(extent) * mel_frames.size(), 0.0f);
  for (size_t i = 0; i < mel_frames.size(); ++i) {
    const int64_t valid = std::min<int64_t>((mel_frames[i] - 1) / divisor + 1, extent);
    std::fill(mask.begin() + static_cast<long>(i * extent),
              mask.begin() + static_cast<long>(i * extent + valid), 1.0f);
  }
  return mask;
}

}  // namespace

transcribe_status gigaam_run_batch(transcribe_session* base, const float* const* samples,
                                   const int32_t* n_samples, int32_t count,
                                   const transcribe_run_params* params) {
  if (samples == nullptr || n_samples == nullptr || count < 1 || !ready(base))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<GigaamSession&>(*base);
  const auto& model = static_cast<const GigaamModel&>(*base->model);
  const GigaamHParams& hp = model.hparams;
  debug_dump_init();

  // Threads are split between utterances first and within them second. With 8 threads and 3
  // utterances there are 3 workers of 2 threads each; with 4 threads and 10 utterances, 4 workers
  // of 1 thread.
  const int threads = s.n_threads < 1 ? resolve_n_threads(8) : s.n_threads;
  const int workers = std::max(1, std::min<int>(threads, count));
  const int per_utterance = std::max(1, threads / workers);
  std::vector<std::vector<float>> features(static_cast<size_t>(count));
  std::vector<int> frames(static_cast<size_t>(count), 0);
  int64_t t0 = ggml_time_us();
  // Each call writes only its own slots of features and frames, which were sized beforehand, so
  // the workers need no lock.
  const bool all_usable = parallel_for(count, workers, [&](int i) {
    const size_t u = static_cast<size_t>(i);
    if (samples[i] == nullptr || n_samples[i] < 1) return false;
    return gigaam_frontend_compute(model.frontend, samples[i], n_samples[i], per_utterance, features[u],
                                   frames[u]) == TRANSCRIBE_OK &&
           frames[u] >= 1;
  });
  const int64_t frontend_us = ggml_time_us() - t0;
  // One unusable utterance takes the whole batch off the shared graph. The mel rows computed so
  // far are dropped, and gigaam_run computes its own.
  if (!all_usable) return run_each_utterance(&s, gigaam_run, samples, n_samples, count, params);

  // The warnings wait until the fallback is ruled out, because gigaam_run issues its own and a
  // long utterance would otherwise be reported twice.
  for (int32_t i = 0; i < count; ++i) warn_long(n_samples[i], hp.sample_rate, i);
  const int t_max = *std::max_element(frames.begin(), frames.end());
  // Masks are built only when lengths differ. A batch of equal lengths, or of one utterance, has
  // no padding to hide.
  const bool masks = std::any_of(frames.begin(), frames.end(), [&](int t) { return t != t_max; });
  pack_padded_batch(s.features, features, frames, hp.num_mels, t_max);

  GigaamEncoderGraph g;
  transcribe_status st = prepare(s, model, t_max, count, masks, g);
  if (st != TRANSCRIBE_OK) return st;
  if (g.encoded == nullptr || g.encoded->ne[0] < 1 || g.encoded->ne[1] < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  const int t_enc = static_cast<int>(g.encoded->ne[1]);
  // Without masks every utterance fills t_max frames, so the full encoder length is right for all
  // of them; otherwise the loop below shortens it per utterance.
  std::vector<int> enc_lengths(static_cast<size_t>(count), t_enc);
  if (masks) {
    for (int32_t i = 0; i < count; ++i)
      enc_lengths[static_cast<size_t>(i)] =
          std::min(t_enc, gigaam_encoder_frames(frames[static_cast<size_t>(i)]));
    fill_additive_length_mask(g.attn_pad_mask, enc_lengths, t_enc, count);
    fill_binary_length_mask(g.conv_pad_mask, enc_lengths, t_enc, count);
    // The two stage masks follow the subsampling halfway (divisor 2) and at its end (divisor 4).
    // Their extents are read from the graph's tensors so that the uploaded sizes match.
    const std::vector<float> s1 = stage_mask(frames, g.mask_s1->ne[0], 2);
    const std::vector<float> s2 = stage_mask(frames, g.mask_s2->ne[0], 4);
    ggml_backend_tensor_set(g.mask_s1, s1.data(), 0, s1.size() * sizeof(float));
    ggml_backend_tensor_set(g.mask_s2, s2.data(), 0, s2.size() * sizeof(float));
  }
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, s.features.size() * sizeof(float));
  use_run_threads(s, GraphSize::window, nullptr);
  t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "gigaam run_batch: graph_compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int64_t encode_us = ggml_time_us() - t0;
  read_encoded(s, g);
  // The buffer is moved out of the session because the decode calls below receive that session as
  // mutable; the rows they read then no longer depend on its fields.
  const std::vector<float> encoded = std::move(s.encoded);
  // The stride counts floats, padding rows included, since utterances sit at equal distances in
  // the batch. Decoding stops at enc_lengths[i], so rows made from padding are not turned into
  // text.
  const size_t stride = static_cast<size_t>(t_enc) * static_cast<size_t>(hp.d_model);
  return run_batch_collect(
      &s, count, encoded.data(), stride, encode_us, frontend_us, [&](int i, const float* rows) {
        return gigaam_decode_utterance(s, model, rows, enc_lengths[static_cast<size_t>(i)], hp.d_model, i);
      });
}

}  // namespace transcribe::gigaam
