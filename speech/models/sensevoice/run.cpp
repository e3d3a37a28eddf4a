// The SenseVoice session and its single and batched runs.
#include <algorithm>
#include <memory>

#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/debug_dump.h"
#include "speech/core/family_session.h"
#include "speech/core/log.h"
#include "speech/core/run.h"
#include "speech/core/session_batch.h"
#include "speech/core/session_graph.h"
#include "speech/models/sensevoice/encode.h"

namespace transcribe::sensevoice {
namespace {

// Encoder output rows that precede the audio frames. Both runs add them to the frame count before
// reading log-probabilities, so 100 feature frames are decoded as 104 rows.
constexpr int kPrefixFrames = 4;
// The same limit in two units: this one is compared, the one in seconds is only printed, so they
// have to change together.
constexpr int64_t kTrainedWindowMs = 30000;
constexpr int kTrainedWindowSeconds = 30;

// Multiplies in 64 bits before dividing, so no int32 sample count can overflow and sub-second
// lengths survive: 8000 samples at 16000 Hz give 500. The result is truncated to whole
// milliseconds. A rate of zero or less falls back to 16000, which also avoids a division by zero.
int64_t duration_ms(int64_t n_samples, int32_t rate) {
  return n_samples * 1000 / (rate > 0 ? rate : 16000);
}

// Null params and a null language field give the same null result, which sensevoice_language_token
// treats as automatic.
const char* requested_language(const transcribe_run_params* params) {
  return params != nullptr ? params->language : nullptr;
}

}  // namespace

transcribe_status sensevoice_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out) {
  return new_family_session<SenseVoiceSession>(model, &sensevoice_arch_ops, params, out);
}

transcribe_status sensevoice_run(transcribe_session* base, const float* samples, int32_t n_samples,
                                 const transcribe_run_params* params) {
  // The casts and the read through base->model below rely on this check having passed.
  if (samples == nullptr || n_samples < 1 || !sensevoice_ready(base)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& session = static_cast<SenseVoiceSession&>(*base);
  const auto& model = static_cast<const SenseVoiceModel&>(*base->model);
  if (abort_requested(*base)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  // Clearing comes after the argument and abort checks, so a call turned away by those keeps the
  // results of the previous run.
  session_clear_results(base);
  session.frontend_us = session.encode_us = session.decode_us = 0;

  const int64_t ms = duration_ms(n_samples, model.hparams.sample_rate);
  // Over-long audio only gets a warning and the run goes on. The comparison is strict: 480000
  // samples at 16 kHz are exactly 30000 ms and stay silent.
  if (ms > kTrainedWindowMs)
    log_printf(TRANSCRIBE_LOG_WARN,
               "sensevoice run: audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy "
               "may degrade and memory use grows quadratically. Split long audio into <=%d s segments (e.g. "
               "with VAD). See transcribe_capabilities.max_audio_ms.",
               static_cast<double>(ms) / 1000.0, kTrainedWindowSeconds, kTrainedWindowSeconds);

  int64_t t0 = ggml_time_us();
  const int frames =
      fbank_frontend_compute(*model.frontend, samples, static_cast<size_t>(n_samples), session.features);
  session.frontend_us = ggml_time_us() - t0;
  // Too little audio yields no stacked frame. Stopping here keeps a zero-length time axis out of
  // the encoder.
  if (frames < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }

  EncodeRequest request;
  request.features = session.features.data();
  request.frames = frames;
  request.language_id = sensevoice_language_token(model.hparams.prefix, requested_language(params));
  request.textnorm_id = sensevoice_textnorm_token(model.hparams.prefix, params);
  const transcribe_status st = sensevoice_encode(session, model, request);
  if (st != TRANSCRIBE_OK) return st;

  t0 = ggml_time_us();
  // The row count has to include the prefix rows, since session.log_probs starts with them. The
  // unpadded sample count goes along as the length of the recording.
  sensevoice_ctc_decode_results(session, model, params, session.log_probs.data(), frames + kPrefixFrames,
                                model.hparams.vocab_size, requested_language(params), n_samples);
  session.decode_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status sensevoice_run_batch(transcribe_session* base, const float* const* samples,
                                       const int32_t* n_samples, int32_t count,
                                       const transcribe_run_params* params) {
  if (samples == nullptr || n_samples == nullptr || count < 1 || !sensevoice_ready(base))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& session = static_cast<SenseVoiceSession&>(*base);
  const auto& model = static_cast<const SenseVoiceModel&>(*base->model);
  const SenseVoiceHParams& hp = model.hparams;
  debug_dump_init();

  std::vector<std::vector<float>> features(static_cast<size_t>(count));
  std::vector<int> frames(static_cast<size_t>(count), 0);
  const int64_t t0 = ggml_time_us();
  // Each index writes only its own slot in features and frames. Both vectors get their full size
  // beforehand, so no reallocation can move a slot while another thread fills it. A null, empty or
  // too short utterance makes its callback return false.
  const bool all_usable = parallel_for(count, resolve_n_threads(session.n_threads), [&](int i) {
    if (samples[i] == nullptr || n_samples[i] < 1) return false;
    frames[static_cast<size_t>(i)] = fbank_frontend_compute(
        *model.frontend, samples[i], static_cast<size_t>(n_samples[i]), features[static_cast<size_t>(i)]);
    return frames[static_cast<size_t>(i)] >= 1;
  });
  const int64_t frontend_us = ggml_time_us() - t0;
  // One unusable utterance sends the whole batch through sensevoice_run one by one. The features
  // computed above are dropped and computed again there, and the bad input meets that function's
  // own checks.
  if (!all_usable) return run_each_utterance(&session, sensevoice_run, samples, n_samples, count, params);

  const int t_max = *std::max_element(frames.begin(), frames.end());
  // Masks are requested only when lengths differ: frame counts 50 and 50 need none, 50 and 42 do.
  const bool with_masks = std::any_of(frames.begin(), frames.end(), [&](int t) { return t != t_max; });
  for (int32_t i = 0; i < count; ++i) {
    const int64_t ms = duration_ms(n_samples[i], hp.sample_rate);
    if (ms > kTrainedWindowMs)
      log_printf(
          TRANSCRIBE_LOG_WARN,
          "sensevoice run: utterance %d: audio is %.1f s, beyond the ~%d s window this model was trained "
          "on; accuracy may degrade and memory use grows quadratically. Split long audio into <=%d s "
          "segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.",
          i, static_cast<double>(ms) / 1000.0, kTrainedWindowSeconds, kTrainedWindowSeconds);
  }
  // Each utterance's rows are time-major, so packing them as one row of t x d_input values
  // pads every utterance at its end.
  std::vector<int> widths(static_cast<size_t>(count));
  // Widths count floats, not frames. With d_input 10, an utterance of 3 frames has width 30 and is
  // padded to 50 when t_max is 5.
  for (int32_t i = 0; i < count; ++i)
    widths[static_cast<size_t>(i)] = frames[static_cast<size_t>(i)] * hp.d_input;
  pack_padded_batch(session.features, features, widths, 1, t_max * hp.d_input);

  EncodeRequest request;
  request.features = session.features.data();
  request.frames = t_max;
  request.batch = count;
  request.with_masks = with_masks;
  request.lengths.resize(static_cast<size_t>(count));
  // These are the true lengths, prefix rows included, whereas request.frames is the padded feature
  // length without them. Frame counts 50 and 42 become lengths 54 and 46.
  for (int32_t i = 0; i < count; ++i)
    request.lengths[static_cast<size_t>(i)] = frames[static_cast<size_t>(i)] + kPrefixFrames;
  request.language_id = sensevoice_language_token(hp.prefix, requested_language(params));
  request.textnorm_id = sensevoice_textnorm_token(hp.prefix, params);
  request.caller = "sensevoice run_batch";
  const transcribe_status st = sensevoice_encode(session, model, request);
  if (st != TRANSCRIBE_OK) return st;

  const int32_t V = hp.vocab_size;
  // Every utterance takes the same space in the output, whatever its own length. With t_max 50 and
  // V 100 the stride is 54 * 100 = 5400 floats, so utterance 2 starts at 10800.
  const size_t stride = static_cast<size_t>(t_max + kPrefixFrames) * static_cast<size_t>(V);
  // The buffer moves into a local because the callback below keeps writing to the session while it
  // reads these values. The local must outlive run_batch_collect, which works from its raw
  // pointer.
  const std::vector<float> log_probs = std::move(session.log_probs);
  return run_batch_collect(&session, count, log_probs.data(), stride, session.encode_us, frontend_us,
                           [&](int i, const float* data) {
                             // Only the utterance's own rows are dumped and decoded. The rows
                             // after them, up to t_max + 4, are padding and would otherwise add
                             // false tokens.
                             const int rows = frames[static_cast<size_t>(i)] + kPrefixFrames;
                             if (debug_dump_enabled()) {
                               const std::string name = "ctc.log_probs.b" + std::to_string(i);
                               const int64_t shape[2] = {rows, V};
                               dump_host_f32(name.c_str(), data, static_cast<int64_t>(rows) * V, shape, 2,
                                             "ctc.log_probs");
                             }
                             const int64_t d0 = ggml_time_us();
                             sensevoice_ctc_decode_results(session, model, params, data, rows, V,
                                                           requested_language(params), n_samples[i]);
                             // Decoding is timed per utterance, while the encode and front-end
                             // times passed to run_batch_collect are measured once for the whole
                             // batch.
                             session.decode_us = ggml_time_us() - d0;
                             return TRANSCRIBE_OK;
                           });
}

}  // namespace transcribe::sensevoice
