// The stream slots of the voxtral_realtime table: new audio is turned into mel frames,
// encoder frames and audio tokens incrementally, and the decoder advances one position per
// new audio token.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "speech/include/transcribe.h"

struct ggml_cgraph;

namespace transcribe::voxtral_realtime {

struct Model;
struct Session;

// The stream's rules for its extension fields.
inline constexpr int32_t kDefaultIntervalMs = 1000;
inline constexpr int32_t kMelOverlapFrames = 4;
inline constexpr int32_t kMaxEncoderChunk = 512;

transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* run_params,
                                  const transcribe_stream_params* stream_params);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* stream_params);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);

// One processing pass over what has arrived (and, when final, the closing silence).
transcribe_status stream_process(Session& session, const Model& model, bool final, bool& changed);

// Allocates the graph on the session's scheduler, lets `upload` fill its inputs and
// computes it; the compute time in microseconds goes to `compute_us` when given.
bool compute_stream_graph(Session& session, const Model& model, ggml_cgraph* graph,
                          const std::function<void()>& upload, int64_t* compute_us);

// The session's result becomes one segment holding `text`, from 0 to end_ms.
void set_stream_text(Session& session, const std::string& text, int64_t end_ms);

}  // namespace transcribe::voxtral_realtime
