// The graph runners the run, the batch and the stream are made of: encoder window,
// adapter, cache, greedy decoding; and the session's scheduler discipline.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/models/moonshine_streaming/graphs.h"
#include "speech/models/moonshine_streaming/model.h"

struct ggml_cgraph;

namespace transcribe::moonshine_streaming {

// Above the core's default: this family's graphs need more room on one scheduler.
constexpr size_t kLargeGraphSchedulerNodes = 16384;
constexpr size_t kEncoderContextBytes = 16u << 20;
constexpr size_t kAdapterContextBytes = 4u << 20;
constexpr size_t kCrossContextBytes = 4u << 20;
constexpr size_t kTokenContextBytes = 4u << 20;
constexpr size_t kStreamCrossContextBytes = 8u << 20;
constexpr size_t kBatchCrossContextBytes = 8u << 20;
constexpr size_t kBatchStepContextBytes = 16u << 20;

// The session's model, when it is a loaded streaming moonshine model with backends.
const MoonshineStreamingModel* usable_model(const transcribe_session* session);

// The scheduler on first use (status 4 with its message when it cannot be made).
transcribe_status ensure_scheduler(MoonshineStreamingSession& session, const MoonshineStreamingModel& model);
// Computes an allocated graph on the run's threads; compute_step for a one-token step graph
// (see session_graph.h).
bool compute(MoonshineStreamingSession& session, ggml_cgraph* graph);
bool compute_step(MoonshineStreamingSession& session, ggml_cgraph* graph);

// A copy extended with zeros to the next multiple of frame_len.
std::vector<float> pad_to_frames(const float* samples, int64_t n_samples, int32_t frame_len);

// Encodes a whole number of input frames into d x T_enc floats.
transcribe_status encode_window(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                const float* samples, int32_t n_samples, bool dump,
                                std::vector<float>& frames, int32_t& T_enc);

// Adapts T_enc frames whose absolute indexes start at first_position into D x T_enc
// floats. Positions beyond the adapter's table give status 17.
transcribe_status run_adapter(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                              const std::vector<float>& frames, int32_t T_enc, int32_t first_position,
                              bool dump, std::vector<float>& out);

// A single cache with T_enc cross frames, reused when it already has that shape.
transcribe_status ensure_kv_cache(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                  int32_t T_enc);

// Tokens a decode over T_enc adapted frames may produce.
int32_t token_budget(const MoonshineStreamingHParams& hp, int32_t T_enc);

// Greedy decoding over the cache's cross frames into the session's results.
transcribe_status greedy_decode(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                int32_t T_enc, bool dump);

}  // namespace transcribe::moonshine_streaming
