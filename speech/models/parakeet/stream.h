// Streaming with a parakeet model: the stream slots of the operation table, the
// cache-aware mode (chunked_limited models: each chunk through the encoder once, with
// per-layer attention and convolution caches) and the buffered mode
// (chunked_limited_with_rc models: overlapping windows re-encoded whole).
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/memory_bound.h"
#include "speech/core/tensor_store.h"
#include "speech/include/transcribe.h"
#include "speech/models/parakeet/decoders.h"

struct ggml_backend_buffer;
struct ggml_context;
struct ggml_tensor;
struct transcribe_model;
struct transcribe_session;

namespace transcribe::parakeet {

struct ParakeetModel;
struct ParakeetSession;

struct ParakeetStreamCaches {
  ParakeetStreamCaches() = default;
  ~ParakeetStreamCaches();
  ParakeetStreamCaches(const ParakeetStreamCaches&) = delete;
  ParakeetStreamCaches& operator=(const ParakeetStreamCaches&) = delete;
  // Exchanges every field (the multitalker run keeps one set of caches per speaker).
  void swap(ParakeetStreamCaches& other) noexcept;

  ggml_context_ptr ctx;
  contained_buffer_ptr buffer;
  std::vector<ggml_tensor*> last_channel, last_time, last_k, last_v;
  int32_t cache_valid_frames = 0;
  int64_t consumed_mel_frames = 0;
  int64_t dropped_samples = 0;
  int32_t left = 0, right = 0;
  int32_t first_chunk_frames = 0, chunk_frames = 0;
  int32_t first_window_frames = 0, window_frames = 0;
  int32_t first_drop = 0, drop = 0;
  bool first_chunk = true;
  int32_t chunk_index = 0;
  // Each layer's projection of the position table for one table length, so that chunks of
  // the same length skip it; refilled when the length changes.
  TensorStore pos_proj_store;
  std::vector<ggml_tensor*> pos_proj;  // "stream.pos_proj.%d" [head_dim, P, n_heads]
  int32_t pos_proj_len = -1;           // P, or -1 when empty
  bool initialised = false;
};

struct BufferedStreamState {
  int32_t window_left_frames = 0, window_chunk_frames = 0, window_right_frames = 0;
  int32_t left_samples = 0, chunk_samples = 0, right_samples = 0;
  int64_t fed_into_windows = 0;
  int64_t last_left = 0;
  int64_t last_step = 0;
  int64_t carry = 0;
  bool started = false;
  int32_t chunk_index = 0;
};

// Everything a stream keeps in its session between calls.
struct ParakeetStreamState {
  std::vector<float> samples;  // fed audio, less the dropped front
  int64_t fed = 0;
  LstmState decoder;
  int32_t last_token = -1;
  int32_t frame_offset = 0;
  bool first_step = true;
  transcribe_run_params run_params{};
  bool buffered = false;
  ParakeetStreamCaches caches;
  BufferedStreamState windows;
  GraphFitMemo fitted;  // chunk graph shapes measured against the memory bound
};

bool parakeet_ext_check(const transcribe_model* model, int32_t kind, uint32_t fourcc);
transcribe_status parakeet_stream_validate(transcribe_session* session,
                                           const transcribe_run_params* run_params,
                                           const transcribe_stream_params* stream_params);
transcribe_status parakeet_stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                                        const transcribe_stream_params* stream_params);
transcribe_status parakeet_stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                                       transcribe_stream_update* update);
transcribe_status parakeet_stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void parakeet_stream_reset(transcribe_session* session);

// Creates the session's cache tensors on first use (zeroed by stream_begin, not here).
transcribe_status init_caches(ParakeetSession& session, const ParakeetModel& model);

// One chunk of cache-aware streaming: the W-frame mel window (band-major) through the
// streaming encoder, `drop` leading encoder frames dropped, the caches updated and the new
// frames decoded onto the session's emissions; C new mel frames consumed. With masks (the
// speaker and the other speakers, `mask_len` encoder frames) the speaker kernels are
// conditioned on them.
transcribe_status chunk_step(ParakeetSession& session, const ParakeetModel& model,
                             const std::vector<float>& window, int32_t W, int32_t drop, int32_t C,
                             const float* spk_mask = nullptr, const float* bg_mask = nullptr,
                             int32_t mask_len = 0);

// Zero LSTM state sized to the predictor, no last token, frame offset 0.
void reset_stream_decoder(ParakeetSession& session, const ParakeetModel& model);

// The stream's results from its emission list (tokens and text only). `clamp_ms` >= 0
// clamps token times to it (buffered mode).
void rebuild_stream_results(ParakeetSession& session, const ParakeetModel& model, int64_t clamp_ms);

// The buffered mode (stream_buffered.cpp).
transcribe_status buffered_validate(const ParakeetModel& model, const transcribe_stream_params* stream_params,
                                    int32_t& left, int32_t& chunk, int32_t& right);
transcribe_status buffered_begin(ParakeetSession& session, const ParakeetModel& model,
                                 const transcribe_stream_params* stream_params);
transcribe_status buffered_feed(ParakeetSession& session, const ParakeetModel& model,
                                transcribe_stream_update* update, size_t emissions_before);
transcribe_status buffered_finalize(ParakeetSession& session, const ParakeetModel& model,
                                    transcribe_stream_update* update);

}  // namespace transcribe::parakeet
