// The canary_qwen session: the key/value caches kept between runs, host buffers reused by
// every run, and the compute helpers over the session's scheduler. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/causal_lm_session.h"
#include "speech/core/model.h"
#include "speech/core/session_graph.h"

struct ggml_cgraph;

namespace transcribe::canary_qwen {

struct CanaryQwenModel;

// Positions of the cache session_init makes.
constexpr int32_t kInitialKvPositions = 2048;

struct CanaryQwenSession final : CausalLmSession {
  std::vector<float> mel;  // band-major features of the last utterance
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> audio;  // projected audio frames of the last utterance
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// The graph plumbing every session shares.
using namespace transcribe::session_plumbing;

// Frees the session's compute context and makes a fresh descriptor-only one of `mib` MiB.
transcribe_status new_compute_ctx(CanaryQwenSession& session, size_t mib);
// The session's scheduler over the model's backends, made on first use.
bool ensure_scheduler(CanaryQwenSession& session, const CanaryQwenModel& model);

}  // namespace transcribe::canary_qwen
