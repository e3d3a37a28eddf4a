// Transcribing one complete utterance: the whole audio as one encoder window, adapted from
// position 0, cross keys and values once, then greedy decoding within the token budget.
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/session_graph.h"
#include "speech/models/moonshine_streaming/runners.h"

namespace transcribe::moonshine_streaming {
namespace {

// Runs the cross-attention graph once and leaves each decoder layer's keys and values in s.kv,
// where the token steps read them. The cache must already be sized for T_enc, and the scheduler
// must exist: encode_window and run_adapter have both ensured it by now.
transcribe_status fill_cross(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                             const std::vector<float>& adapted, int32_t T_enc) {
  const int64_t t0 = ggml_time_us();
  if (!reset_compute_ctx(s, kCrossContextBytes))
    return log_out_of_memory("moonshine_streaming decode: ", "compute context allocation failed (cross_kv)");
  const MoonshineStreamingCrossKvGraph g =
      build_cross_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T_enc);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!allocate_graph(s, g.graph))
    return log_out_of_memory("moonshine_streaming decode: ", "cross_kv graph allocation failed");
  ggml_backend_tensor_set(g.input, adapted.data(), 0, adapted.size() * sizeof(float));
  if (!compute(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decode: cross_kv compute failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // greedy_decode refuses to start without this flag, and ensure_kv_cache clears it, so values
  // left from an earlier utterance can't be decoded as this one's.
  s.kv.cross_ready = true;
  s.decode_us += ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* base, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  const MoonshineStreamingModel* model = usable_model(base);
  if (model == nullptr || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*base);
  session_clear_results(base);
  if (abort_requested(*base)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  // The steps below add to these timers with +=, so each run must start them at zero.
  s.frontend_us = s.encode_us = s.decode_us = 0;

  const std::vector<float> padded = pad_to_frames(samples, n_samples, model->hparams.frame_len);
  // encode_window takes a 32-bit count, and padding can push a length just under INT32_MAX past
  // it, so the check comes after padding.
  if (padded.size() > static_cast<size_t>(INT32_MAX)) return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  std::vector<float> frames;
  int32_t T_enc = 0;
  transcribe_status st =
      encode_window(s, *model, padded.data(), static_cast<int32_t>(padded.size()), true, frames, T_enc);
  if (st != TRANSCRIBE_OK) return st;
  if (T_enc < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> adapted;
  const int64_t t0 = ggml_time_us();
  // run_adapter keeps no time of its own; its cost is counted here as decoding, not encoding.
  st = run_adapter(s, *model, frames, T_enc, 0, true, adapted);
  s.decode_us += ggml_time_us() - t0;
  if (st != TRANSCRIBE_OK) return st;
  // The cache is shaped by T_enc, so it has to wait for the encoder and still precede fill_cross.
  st = ensure_kv_cache(s, *model, T_enc);
  if (st != TRANSCRIBE_OK) return st;
  if (abort_requested(*base)) return TRANSCRIBE_ERR_ABORTED;
  st = fill_cross(s, *model, adapted, T_enc);
  if (st != TRANSCRIBE_OK) return st;
  st = greedy_decode(s, *model, T_enc, true);
  if (st != TRANSCRIBE_OK) return st;
  // greedy_decode returns OK when it runs out of budget and only sets s.truncated, so the partial
  // transcript stays in the session while the caller learns that it is cut.
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
