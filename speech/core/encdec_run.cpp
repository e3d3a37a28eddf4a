/*
 * Takes one utterance from samples to a stored transcript: features, length check, encoder,
 * prompt, cache, decode and text. The session carries the data between stages, with s.mel feeding
 * the encoder and s.enc_host feeding the cross pass. A failure up to and including the prompt's
 * pass returns at once. After that, the ids gathered are stored whatever status the decode loop
 * gives.
 */
#include "speech/core/encdec_run.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/encdec_batch.h"
#include "speech/core/encdec_kv_cache.h"
#include "speech/core/log.h"
#include "speech/core/session_graph.h"

namespace transcribe::encdec {
namespace {

// Upper limit on generated tokens per run, counting the prompt pass's pick.
constexpr int32_t kMaxNewTokens = 512;

transcribe_status compute_run_features(EncDecSession& s, const RunFamily& f, const float* samples,
                                       int32_t n_samples, int& n_frames) {
  if (f.frontend == nullptr) return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s", f.no_frontend);
  const int64_t t0 = ggml_time_us();
  int n_bands = 0;
  n_frames = 0;
  const transcribe_status st =
      f.frontend->compute(samples, static_cast<size_t>(n_samples), s.mel, n_bands, n_frames, 0);
  if (st != TRANSCRIBE_OK)
    return log_fail(st, "%s run: MelFrontend::compute failed (%s)", f.name, transcribe_status_string(st));
  s.frontend_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

// Predicts the encoder's length from the mel frames, so an overlong input is refused before the
// encoder runs.
transcribe_status check_input_length(const RunFamily& f, int32_t n_mel_frames) {
  if (f.pos_emb_max_len < 1) return TRANSCRIBE_OK;
  const int32_t T = encoder_frames_for(n_mel_frames, f.subsampling_factor);
  if (T <= f.pos_emb_max_len) return TRANSCRIBE_OK;
  return log_fail(
      TRANSCRIBE_ERR_INPUT_TOO_LONG,
      "%s run: input too long \xE2\x80\x94 %d encoder frames exceed the %d the model supports (~%.0f s "
      "max). See transcribe_capabilities.max_audio_ms.",
      f.name, T, f.pos_emb_max_len, static_cast<double>(f.model->capabilities.max_audio_ms) / 1000.0);
}

// The session's cache for an utterance of T_enc frames and n_ctx positions.
transcribe_status fresh_cache(EncDecSession& s, const RunFamily& f, int32_t n_ctx, int32_t T_enc) {
  const int32_t D = f.spec.d_model;
  const int32_t L = f.n_layers;
  // The lambda runs only when the session's cache has another shape, so consecutive utterances
  // with equal T_enc and n_ctx reuse one buffer.
  if (fresh_kv_cache(s.kv_cache, n_ctx, T_enc, [&](KvCache& cache) {
        return kv_cache_init_logged(cache, f.selection->primary, n_ctx, T_enc, D, L,
                                    kv_type_for_flash(s.flash_attn), f.name, f.kv_type_detail);
      }))
    return TRANSCRIBE_OK;
  if (f.cache_failure_sizes)
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "%s run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) "
                    "\xE2\x80\x94 out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                    f.name, n_ctx, T_enc, D, L);
  return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "%s run: KV cache allocation failed \xE2\x80\x94 out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
                  f.name);
}

// One segment with the text of the generated ids; nothing when there are none.
void store_transcript(EncDecSession& s, const RunFamily& f, const std::vector<int32_t>& ids) {
  // start_greedy has already cleared the earlier results, so an empty decode leaves the session
  // without a segment.
  if (ids.empty()) return;
  SegmentResult segment;
  f.texts(ids, s.raw_text, segment.text);
  // Copied before the segment is moved away on the next line.
  s.text = segment.text;
  s.segments.push_back(std::move(segment));
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s.valid = true;
}

}  // namespace

transcribe_status run_single(EncDecSession& s, const RunFamily& f, const float* samples, int32_t n_samples) {
  if (f.selection->backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  debug_dump_init();
  int n_frames = 0;
  transcribe_status st = compute_run_features(s, f, samples, n_samples, n_frames);
  if (st != TRANSCRIBE_OK) return st;
  st = check_input_length(f, n_frames);
  if (st != TRANSCRIBE_OK) return st;
  int32_t T_enc = 0;
  // Zeroed first because the encoder callback adds its time instead of assigning it.
  s.encode_us = 0;
  st = f.encode(s.mel.data(), n_frames, s.enc_host, T_enc, s.encode_us);
  if (st != TRANSCRIBE_OK) return st;

  std::vector<int32_t> prompt;
  st = f.prompt(prompt);
  if (st != TRANSCRIBE_OK) return st;
  const int32_t W = static_cast<int32_t>(prompt.size());
  // The session's n_ctx counts only when it lies between 1 and the decoder's positions. With 1024
  // positions, 256 gives 256, while 0 and 4096 both give 1024.
  const int32_t C = (s.n_ctx >= 1 && s.n_ctx < f.positions) ? s.n_ctx : f.positions;
  // The prefill writes W rows: a smaller cache would be written past its end.
  if (C < W)
    return log_fail(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                    "%s run: decoder context (%d) is smaller than the %d-token prompt", f.name, C, W);
  // Has to wait for the encoder, since T_enc is part of the cache's shape.
  st = fresh_cache(s, f, C, T_enc);
  if (st != TRANSCRIBE_OK) return st;

  const int64_t decode_start = ggml_time_us();
  DecoderGraph pre;
  GreedyDecode d;
  st = start_greedy(s, *f.decoder, f.spec, T_enc, prompt, debug_dump_enabled(), f.start_texts, f.eos_id, pre,
                    d);
  if (st != TRANSCRIBE_OK) return st;
  // Comes before the decode loop, which renews the session's compute context that `pre` was built
  // in.
  f.dump_decoder(pre);
  // The budget is the free cache rows, capped: C = 1024 and W = 10 leave 1014, so 512 applies; C =
  // 100 leaves 90.
  const GreedyRoom room{W, C, std::min(C - W, kMaxNewTokens), T_enc, f.eos_id};
  st = greedy_decode(s, *f.decoder, f.spec, room, f.policy, f.step_graph, d);
  if (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
    // d.truncated means policy.on_full has already reported the stop, so warning here again would
    // duplicate it. The session's flag is set either way.
    if (!d.truncated) f.warn_truncated(d.ids.size(), C);
    s.truncated = true;
  }
  // Covers the cross pass, the prompt and the loop, but not the cache's allocation.
  s.decode_us = ggml_time_us() - decode_start;
  // Also reached after an abort or a failed step, so partial text is kept while the returned
  // status tells how the decode ended.
  store_transcript(s, f, d.ids);
  return st;
}

}  // namespace transcribe::encdec
