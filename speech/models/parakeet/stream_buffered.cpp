// Buffered streaming of chunked_limited_with_rc models: overlapping windows of left
// context, chunk and right context, each encoded whole under a window mask; only the
// chunk's frames are decoded, the RNN-T decoder carrying on across windows.
#include <algorithm>
#include <cstdio>
#include <string>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/core/session_graph.h"
#include "speech/core/stream.h"
#include "speech/models/parakeet/encoder_graph.h"
#include "speech/models/parakeet/model.h"
#include "speech/models/parakeet/run.h"
#include "speech/models/parakeet/session.h"
#include "speech/models/parakeet/stream.h"

namespace transcribe::parakeet {
namespace {

// Size of the ggml context that is recreated for each window. The window's graph is built in it,
// so a graph with more nodes may need a larger value.
constexpr size_t kComputeCtxBytes = 4u * 1024 * 1024;

// Starts from 0, so an empty menu gives 0; in_menu then rejects that 0, because an empty menu
// contains nothing.
int32_t menu_max(const std::vector<int32_t>& menu) {
  int32_t best = 0;
  for (int32_t v : menu) best = std::max(best, v);
  return best;
}

bool in_menu(const std::vector<int32_t>& menu, int32_t v) {
  return std::find(menu.begin(), menu.end(), v) != menu.end();
}

// The dump names of one window carry its index; the scope ends with the window, failed or not.
struct WindowDumpScope {
  // The window index goes into the dump names so that one window's dumps don't share names with
  // the next one's.
  explicit WindowDumpScope(int32_t index) {
    char scope[48];
    std::snprintf(scope, sizeof scope, "stream.chunk.%d.", index);
    debug_push_scope(scope);
  }
  ~WindowDumpScope() { debug_pop_scope(); }
  // A copy would pop the scope a second time when it is destroyed.
  WindowDumpScope(const WindowDumpScope&) = delete;
  WindowDumpScope& operator=(const WindowDumpScope&) = delete;
};

// Audio samples behind one encoder frame: hop_length samples per mel frame, times the mel frames
// merged by subsampling. With a factor of 8 and a hop of 160 that is 1280.
int32_t samples_per_frame(const ParakeetHparams& hp) {
  return hp.subsampling_factor * hp.hop_length;
}

// One window: `a` new samples, `pad` samples of silence after them.
transcribe_status window_step(ParakeetSession& s, const ParakeetModel& model, int64_t a, bool final,
                              int64_t pad) {
  // Slides the window over the fed audio, encodes it whole and decodes only the frames after the
  // left context. All positions are in samples. The carry is audio already windowed as right
  // context but not yet decoded, so it joins the `a` new samples to form what this window can
  // decode.
  BufferedStreamState& b = s.stream.windows;
  const ParakeetHparams& hp = model.hparams;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  if (!model.frontend.has_value()) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t m = samples_per_frame(hp);
  if (m < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t L = b.window_left_frames, C = b.window_chunk_frames, R = b.window_right_frames;
  const int64_t t = b.last_left, o = b.last_step, k = b.carry;
  const int64_t v = k + a;
  // A normal window decodes C frames and leaves the rest as right context for the next one. The
  // final window has no successor, so it keeps no carry.
  b.carry = final ? 0 : v - C * m;
  // w is how much old audio falls off the left so that the window stays within L + C + R frames.
  // With m = 100 and L, C, R = 2, 1, 1, the first window takes a = 200 and covers 0 to 200; the
  // next two take 100 each and cover 0 to 300 and 0 to 400; the fourth has 200 + 100 + 100 + 100 =
  // 500, so w = 100 and it covers 100 to 500.
  const int64_t w = std::max<int64_t>(0, t + o + k + a - C * m - L * m - R * m);
  b.last_left = t + o - w;
  b.last_step = pad + (final ? v : C * m);
  const int64_t n = b.carry + b.last_step + b.last_left;
  // The window ends at the new audio plus the padding, so its start is found by counting back n
  // samples. This needs fed_into_windows as it was before this window; it is advanced only at the
  // end.
  const int64_t start = b.fed_into_windows + a + pad - n;
  std::vector<float> window(static_cast<size_t>(std::max<int64_t>(n, 0)), 0.0f);
  const int64_t have = static_cast<int64_t>(s.stream.samples.size());
  for (int64_t i = 0; i < n; ++i) {
    const int64_t src = start + i;
    // Positions beyond the fed audio keep the zero fill, which is how the `pad` samples of silence
    // get into the final window.
    if (src >= 0 && src < have) window[static_cast<size_t>(i)] = s.stream.samples[static_cast<size_t>(src)];
  }
  const WindowDumpScope scope(b.chunk_index);
  const bool dumping = debug_dump_enabled();
  if (dumping && n > 0) {
    const int64_t shape[1] = {n};
    dump_host_f32("audio_in", window.data(), n, shape, 1, "buffered_streaming.audio_in");
  }

  int64_t clock = ggml_time_us();
  int n_mels = 0, n_frames = 0;
  transcribe_status st = model.frontend->compute(window.data(), window.size(), s.mel, n_mels, n_frames, 0);
  if (st != TRANSCRIBE_OK) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)",
               transcribe_status_string(st));
    return st;
  }
  s.frontend_us += ggml_time_us() - clock;
  if (!recreate_compute_ctx(s, kComputeCtxBytes)) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Whole encoder frames covered by the window's samples. Output frames past this count are
  // treated as padding in the masks below.
  const int32_t valid = static_cast<int32_t>(n / m);
  const EncoderWindow ew{static_cast<int32_t>(L), static_cast<int32_t>(C), static_cast<int32_t>(R), valid};
  ParakeetEncoderGraph g = build_parakeet_encoder_graph(
      s.graph_ctx, model.weights, hp, n_frames, kv_type_for_flash_setting(s.flash_attn),
      model.backend_name.c_str(), &ew, 1, EncoderGraphOptions{});
  if (g.mel == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, model)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Checked before allocation, so a window that exceeds the memory bound ends as an out-of-memory
  // status instead of an attempted allocation.
  if (!s.stream.fitted.fits(s.sched, g.graph, "parakeet buffered")) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Inputs can be written only now, since the graph's tensors have no storage until allocate_graph
  // has run.
  ggml_backend_tensor_set(g.mel, s.mel.data(), 0, ggml_nbytes(g.mel));
  upload_position_inputs(s, model, g);
  if (g.conv_pad_mask != nullptr) {
    const int64_t F = ggml_nelements(g.conv_pad_mask);
    std::vector<float> pad_mask(static_cast<size_t>(F), 0.0f);
    // 1 marks a real frame and 0 padding: with F = 5 and valid = 4 the mask is 1, 1, 1, 1, 0. The
    // min keeps the fill inside the mask when valid exceeds F.
    std::fill(pad_mask.begin(), pad_mask.begin() + std::min<int64_t>(F, valid), 1.0f);
    ggml_backend_tensor_set(g.conv_pad_mask, pad_mask.data(), 0, ggml_nbytes(g.conv_pad_mask));
  }
  if (g.chunk_mask != nullptr) {
    build_window_mask(s.mask, static_cast<int32_t>(g.chunk_mask->ne[0]), ew.left, ew.chunk, ew.right, valid);
    ggml_backend_tensor_set(g.chunk_mask, s.mask.data(), 0, ggml_nbytes(g.chunk_mask));
  }
  if (g.prompt_one_hot != nullptr) {
    // The language is resolved for each window, so an unsupported one is reported here, when the
    // first window runs.
    const int32_t p = prompt_id_for_language(hp, s.stream.run_params.language);
    std::vector<float> one_hot;
    if (p < 0 || !build_prompt_one_hot(one_hot, static_cast<int32_t>(g.prompt_one_hot->ne[0]),
                                       static_cast<int32_t>(g.prompt_one_hot->ne[1]), 1, {p}))
      return p < 0 ? TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE : TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_tensor_set(g.prompt_one_hot, one_hot.data(), 0, ggml_nbytes(g.prompt_one_hot));
  }
  clock = ggml_time_us();
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", status);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s.encode_us += ggml_time_us() - clock;
  // ggml puts the fastest-varying dimension first, so ne[0] is the feature width and ne[1] the
  // frame count. In the host copy, frame i starts at i * D.
  const int32_t E = static_cast<int32_t>(g.output->ne[1]);
  const int32_t D = static_cast<int32_t>(g.output->ne[0]);
  if (E < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "parakeet buffered: encoder produced %d frames", E);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (dumping) {
    dump_tensor("enc.mel.in", g.mel, "encoder.mel");
    dump_encoder(g, hp.n_layers);
    dump_encoder_layers(g);
  }
  s.enc_host.resize(static_cast<size_t>(E) * D);
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));

  // Left context frames were decoded by earlier windows and are skipped. With m = 100, last_left =
  // 200, last_step = 100 and E = 4, frame 2 alone is decoded; frame 3 is right context, which the
  // next window decodes with more audio after it. The final window decodes everything that is
  // left, including the frames from the silence.
  const int64_t skip = b.last_left / m;
  if (skip < E) {
    const int32_t rest = E - static_cast<int32_t>(skip);
    const int32_t step = static_cast<int32_t>(b.last_step / m);
    const int32_t count = (final || rest < step) ? rest : step;
    if (count > 0) {
      if (dumping) {
        const int64_t shape[2] = {rest, D};
        dump_host_f32("enc_out", s.enc_host.data() + static_cast<size_t>(skip) * D,
                      static_cast<int64_t>(rest) * D, shape, 2, "buffered_streaming.enc_out");
      }
      clock = ggml_time_us();
      // The LSTM state, last token and frame offset live in the stream, so decoding resumes where
      // the previous window stopped. The offset is advanced only after success and by the frames
      // decoded, not by the frames encoded.
      st = decode_rnnt_stream(model.decoder, s.enc_host.data() + static_cast<size_t>(skip) * D, count, D,
                              s.stream.decoder, s.stream.last_token, s.stream.frame_offset, s.n_threads,
                              s.emissions, &s);
      s.decode_us += ggml_time_us() - clock;
      if (st != TRANSCRIBE_OK) return st;
      s.stream.frame_offset += count;
    }
  }
  // Counts fed audio only; the padding is left out because it has no place in the sample buffer.
  b.fed_into_windows += a;
  b.chunk_index += 1;
  b.started = true;
  return TRANSCRIBE_OK;
}

int64_t audio_ms(const ParakeetSession& s) {
  return s.audio_fed_us / 1000;
}

}  // namespace

transcribe_status buffered_validate(const ParakeetModel& model, const transcribe_stream_params* sp,
                                    int32_t& left, int32_t& chunk, int32_t& right) {
  const ParakeetHparams& hp = model.hparams;
  // The largest entry of each menu is the default. It stands when there is no extension or when a
  // field is -1.
  left = menu_max(hp.att_chunk_left_choices);
  chunk = menu_max(hp.att_chunk_chunk_choices);
  right = menu_max(hp.att_chunk_right_choices);
  const void* ext = sp != nullptr ? sp->ext : nullptr;
  const transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_PARAKEET_BUFFERED, 32);
  if (st != TRANSCRIBE_OK) return st;
  if (ext != nullptr) {
    const auto* e = static_cast<const transcribe_parakeet_buffered_ext*>(ext);
    // Length of an encoder frame in milliseconds, for example 1280 * 1000 / 16000 = 80. A request
    // of 560 then becomes 7 frames, while 600 is refused because it isn't a multiple. Both max
    // calls keep the divisors above zero.
    const int32_t frame_ms = std::max(samples_per_frame(hp) * 1000 / std::max(hp.sample_rate, 1), 1);
    const int32_t requested[3] = {e->left_ms, e->chunk_ms, e->right_ms};
    int32_t* fields[3] = {&left, &chunk, &right};
    for (int i = 0; i < 3; ++i) {
      if (requested[i] == -1) continue;
      if (requested[i] < -1 || requested[i] % frame_ms != 0) {
        log_printf(
            TRANSCRIBE_LOG_ERROR,
            "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
            "select the model default; otherwise the value must be 0 or a positive exact multiple of the %d "
            "ms encoder frame.",
            e->left_ms, e->chunk_ms, e->right_ms, frame_ms);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
      *fields[i] = requested[i] / frame_ms;
    }
  }
  // Each value is checked against its own menu, so any combination of listed values is accepted.
  if (!in_menu(hp.att_chunk_left_choices, left) || !in_menu(hp.att_chunk_chunk_choices, chunk) ||
      !in_menu(hp.att_chunk_right_choices, right)) {
    std::string allowed = "L=";
    for (int32_t v : hp.att_chunk_left_choices) allowed += std::to_string(v) + ",";
    allowed += " C=";
    for (int32_t v : hp.att_chunk_chunk_choices) allowed += std::to_string(v) + ",";
    allowed += " R=";
    for (int32_t v : hp.att_chunk_right_choices) allowed += std::to_string(v) + ",";
    log_printf(
        TRANSCRIBE_LOG_ERROR,
        "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed %s",
        left, chunk, right, allowed.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // A menu may list 0, but a chunk of 0 would make buffered_feed need no samples after the first
  // window, and its loop would never end.
  if (chunk < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return TRANSCRIBE_OK;
}

transcribe_status buffered_begin(ParakeetSession& s, const ParakeetModel& model,
                                 const transcribe_stream_params* stream_params) {
  int32_t left = 0, chunk = 0, right = 0;
  // Validation comes before any change to the stream, so a refused request leaves the window state
  // and decoder as they were.
  const transcribe_status st = buffered_validate(model, stream_params, left, chunk, right);
  if (st != TRANSCRIBE_OK) return st;
  const int32_t m = samples_per_frame(model.hparams);
  BufferedStreamState& b = s.stream.windows;
  // Clears the positions, carry and started flag of an earlier stream before the new sizes are
  // set.
  b = BufferedStreamState{};
  b.window_left_frames = left;
  b.window_chunk_frames = chunk;
  b.window_right_frames = right;
  b.left_samples = left * m;
  b.chunk_samples = chunk * m;
  b.right_samples = right * m;
  s.stream.buffered = true;
  reset_stream_decoder(s, model);
  return TRANSCRIBE_OK;
}

transcribe_status buffered_feed(ParakeetSession& s, const ParakeetModel& model,
                                transcribe_stream_update* update, size_t emissions_before) {
  BufferedStreamState& b = s.stream.windows;
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  bool computed = false;
  // The first window also waits for its right context. Later ones already hold that as carry and
  // need just one more chunk.
  auto need = [&] { return static_cast<int64_t>(b.chunk_samples) + (b.started ? 0 : b.right_samples); };
  // One call may run no window or several. With a chunk of 100 samples and a right context of 50,
  // windows run once 150, 250 and 350 samples have been fed. The new audio must already be in
  // stream.samples.
  while (static_cast<int64_t>(s.stream.samples.size()) >= b.fed_into_windows + need()) {
    const transcribe_status st = window_step(s, model, need(), false, 0);
    if (st != TRANSCRIBE_OK) return st;
    computed = true;
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  }
  const bool grew = s.emissions.size() > emissions_before;
  if (grew) {
    rebuild_stream_results(s, model, audio_ms(s));
    // Decoding only moves forward and never revises a token, so all tokens are stable at once.
    // Words and segments stay at 0 because the rebuilt results hold only tokens and text.
    s.stable_tokens = static_cast<int32_t>(s.tokens.size());
    s.stable_words = 0;
    s.stable_segments = 0;
    s.revision += 1;
  }
  // The carry has been encoded but not decoded, so it doesn't count as processed. With 24000
  // samples windowed and 8000 carried, the result is 1000000 microseconds. Multiplying before
  // dividing keeps the precision.
  if (computed) s.audio_processed_us = (b.fed_into_windows - b.carry) * 1000000 / 16000;
  stream_report_progress(s, update, grew);
  return TRANSCRIBE_OK;
}

transcribe_status buffered_finalize(ParakeetSession& s, const ParakeetModel& model,
                                    transcribe_stream_update* update) {
  BufferedStreamState& b = s.stream.windows;
  const size_t before = s.emissions.size();
  const int64_t have = static_cast<int64_t>(s.stream.samples.size());
  // A last window is needed for unwindowed audio, and also when only the carry remains, in which
  // case it takes 0 new samples. A stream too short for a first window is decoded here entirely.
  if (b.fed_into_windows < have || b.carry > 0) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    // Silence as long as the right context stands in for the audio that will never come, so the
    // last real frames still have context after them.
    const transcribe_status st = window_step(s, model, have - b.fed_into_windows, true, b.right_samples);
    if (st != TRANSCRIBE_OK) return st;
  }
  // Rebuilding when the results aren't valid yet gives a stream that emitted nothing a result too.
  // It must come before stream_commit_all, so that the last window's tokens are committed.
  if (s.emissions.size() > before || !s.valid) rebuild_stream_results(s, model, audio_ms(s));
  stream_commit_all(s);
  s.revision += 1;
  stream_report_progress(s, update, s.valid);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
