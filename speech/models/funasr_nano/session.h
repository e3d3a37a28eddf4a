// The funasr_nano session: the key/value caches kept between runs, the host buffers every
// run reuses, and the compute helpers over the session's scheduler. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/causal_lm_session.h"
#include "speech/core/model.h"
#include "speech/core/session_graph.h"

struct ggml_cgraph;

namespace transcribe::funasr_nano {

struct FunAsrNanoModel;

// Positions of the cache session_init makes.
constexpr int32_t kInitialKvPositions = 2048;

struct FunAsrNanoSession final : CausalLmSession {
  std::vector<float> features;   // T_lfr x d_input stacked filterbank frames
  std::vector<float> pos_table;  // T_lfr x d_input
  std::vector<float> encoded;    // T_lfr x d_model
  std::vector<float> audio;      // T_lfr x llm_dim adaptor rows
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// The graph plumbing every session shares.
using namespace transcribe::session_plumbing;

// Frees the session's graph context and makes a fresh descriptor-only one of `mib` MiB;
// 0, or 4 when it cannot be made.
transcribe_status reset_compute_context(FunAsrNanoSession& session, size_t mib);
// The session's scheduler over the model's backends, made on first use.
bool ensure_scheduler(FunAsrNanoSession& session, const FunAsrNanoModel& model);

}  // namespace transcribe::funasr_nano
