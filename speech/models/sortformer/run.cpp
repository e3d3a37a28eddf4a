// A sortformer run: log-mel features of the recording, the diarizer's streaming pass, and
// speaker segments from its frame probabilities. No text, tokens, words or text segments.
#include <algorithm>
#include <cstdlib>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/diarizer/sortformer_segments.h"
#include "speech/core/log.h"
#include "speech/core/session_compute.h"
#include "speech/core/session_graph.h"
#include "speech/models/sortformer/model.h"

namespace transcribe::sortformer {
namespace {

constexpr size_t kGraphSize = 8192;
constexpr float kThreshold = 0.5f;

// Null means no extension was given, either because params is null or because its ext is. The cast
// itself checks nothing, so callers run transcribe_ext_check before they read a field.
const transcribe_sortformer_stream_ext* extension_of(const transcribe_run_params* params) {
  return params != nullptr ? static_cast<const transcribe_sortformer_stream_ext*>(params->ext) : nullptr;
}

}  // namespace

bool sortformer_ext_check(const transcribe_model* model, int32_t kind, uint32_t fourcc) {
  return model != nullptr && kind == TRANSCRIBE_EXT_RUN && fourcc == TRANSCRIBE_EXT_SORTFORMER_STREAM;
}

transcribe_status sortformer_run_validate(transcribe_session* /*session*/,
                                          const transcribe_run_params* params) {
  const transcribe_sortformer_stream_ext* ext = extension_of(params);
  if (ext == nullptr) return TRANSCRIBE_OK;
  const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_SORTFORMER_STREAM, 24);
  if (st != TRANSCRIBE_OK) return st;
  // Presets 0 to 3 pass and 4 is rejected. A request without an extension was accepted above and
  // runs with preset 0.
  return ext->preset > 3 ? TRANSCRIBE_ERR_INVALID_ARGUMENT : TRANSCRIBE_OK;
}

transcribe_status sortformer_run(transcribe_session* session, const float* samples, int32_t n_samples,
                                 const transcribe_run_params* params) {
  if (session == nullptr || session->model == nullptr || samples == nullptr || n_samples < 1)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<SortformerSession*>(session);
  const auto& model = *static_cast<const SortformerModel*>(session->model);
  const SortformerDiarizer& diar = model.diarizer;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  uint32_t preset = 0;
  if (const transcribe_sortformer_stream_ext* ext = extension_of(params)) {
    const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_SORTFORMER_STREAM, 24);
    if (st != TRANSCRIBE_OK) return st;
    preset = ext->preset;
  }
  // Results are cleared only after the arguments, the abort flag and the extension have been
  // checked, so a call rejected there leaves the earlier results alone.
  session_clear_results(session);
  const bool dumping = debug_dump_init();
  // The front end is an optional member, so it has to be tested before the dereference below.
  if (!diar.frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  int64_t start = ggml_time_us();
  int n_mels = 0, n_frames = 0;
  transcribe_status st =
      diar.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, 0);
  if (st != TRANSCRIBE_OK) return st;
  s.frontend_us = ggml_time_us() - start;

  const SortformerHParams& hp = diar.hparams;
  // Creates the scheduler on first use and keeps it in the session, so the debug pass, the
  // streaming pass and later runs share one. It returns false only when creation fails, after
  // logging the error.
  const auto ensure_scheduler = [&] {
    if (s.sched == nullptr) s.sched = new_session_scheduler(session, model.selection.backends, kGraphSize);
    if (s.sched == nullptr) log_printf(TRANSCRIBE_LOG_ERROR, "sortformer run: ggml_backend_sched_new failed");
    return s.sched != nullptr;
  };
  // The debug pass needs dumping to be on and the variable to exist. Its value is not looked at,
  // so setting it to 0 also enables the pass.
  if (dumping && std::getenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP") != nullptr) {
    if (!ensure_scheduler()) return TRANSCRIBE_ERR_GGUF_LOAD;
    // A failure of this debug pass fails the run: its dumps would be incomplete.
    st = sortformer_offline_dump_pass(hp, diar.conformer, diar.head, model.backend_name.c_str(), s.sched,
                                      s.n_threads, s.mel.data(), n_mels, n_frames);
    // An invalid-argument status from the debug pass is returned as a load error; other failures
    // pass through unchanged.
    if (st != TRANSCRIBE_OK) return st == TRANSCRIBE_ERR_INVALID_ARGUMENT ? TRANSCRIBE_ERR_GGUF_LOAD : st;
  }
  const SortformerStreamSettings settings = sortformer_stream_settings(hp, preset);
  if (!ensure_scheduler()) return TRANSCRIBE_ERR_GGUF_LOAD;
  start = ggml_time_us();
  st = sortformer_streaming_pass(s.stream, hp, diar.conformer, diar.head, model.backend_name.c_str(), s.sched,
                                 s.n_threads, settings, s.mel.data(), n_mels, n_frames, session);
  // Released before the status is tested, so the chunk context goes away on failure as well as on
  // success.
  s.stream.free_chunk_ctx();
  if (st != TRANSCRIBE_OK) return st;
  s.encode_us = ggml_time_us() - start;
  s.decode_us = 0;

  // Clamping to at least 1 keeps the division below defined when the factor is zero or negative.
  const int32_t u = std::max(hp.enc_subsampling_factor, 1);
  // Rounds up, so a partial last group still counts: 100 mel frames with a factor of 8 give 107 /
  // 8 = 13 output frames. The minimum then keeps the reads of out_probs within the frames the
  // streaming pass produced.
  const int32_t n_out = std::min((n_frames + u - 1) / u, s.stream.out_frames);
  const int32_t S = hp.max_speakers;
  if (dumping) {
    const int64_t shape[2] = {n_out, S};
    dump_host_f32("diar.probs", s.stream.out_probs.data(), static_cast<int64_t>(n_out) * S, shape, 2,
                  "diarize");
  }
  sortformer_probs_to_segments(session, s.stream.out_probs.data(), n_out, S, hp.frame_ms(), kThreshold);
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  // Set last, once the segments are in place; every failing path returns before this line.
  s.valid = true;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer
