// What the Moonshine run and batched run share: the sizes of their graph contexts, the
// session's computations, the encoder pass and the text of a token list.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/encdec_blocks_token.h"
#include "speech/models/moonshine/graphs.h"
#include "speech/models/moonshine/model.h"

struct ggml_cgraph;

namespace transcribe::moonshine {

// Above the core's default: this family's graphs need more room on one scheduler.
constexpr size_t kLargeGraphSchedulerNodes = 16384;
constexpr size_t kEncoderContextBytes = 8u << 20;
constexpr size_t kCrossContextBytes = 4u << 20;
constexpr size_t kCrossBatchedContextBytes = 8u << 20;
constexpr size_t kTokenContextBytes = 4u << 20;
constexpr size_t kStepContextBytes = 8u << 20;
constexpr size_t kBatchedStepContextBytes = 16u << 20;

// Computes an allocated graph on the run's threads; compute_step for a one-token step graph
// (see session_graph.h).
bool compute(MoonshineSession& session, ggml_cgraph* graph);
bool compute_step(MoonshineSession& session, ggml_cgraph* graph);

// CPU-class backends (and tensor dumping) build a fresh one-token graph per token; the
// others reuse one step graph.
bool takes_per_token_path(const MoonshineModel& model);

// Smallest power of two that is at least 64 and at least `cap`.
int32_t step_window(int32_t cap);

// Encodes one utterance into frames (T_enc x D floats). Builds with the session's encoder
// flash switch. Messages start with `caller`; statuses 4 and 7.
struct EncoderPass {
  std::vector<float> frames;
  int32_t T_enc = 0;
  int64_t compute_us = 0;
};
transcribe_status encode_utterance(MoonshineSession& session, const MoonshineModel& model,
                                   const float* samples, int32_t n_samples, bool dump, EncoderPass& out);

}  // namespace transcribe::moonshine
