// The qwen3_asr session: the single and batched key/value caches kept between runs, the
// host buffers every run reuses, and the compute helpers over the session's scheduler.
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/causal_lm_session.h"
#include "speech/core/model.h"
#include "speech/core/session_graph.h"

struct ggml_cgraph;

namespace transcribe::qwen3_asr {

struct QwenAsrModel;

// Positions of the single cache a new session starts with.
inline constexpr int32_t kInitialKvPositions = 2048;

struct QwenAsrSession final : CausalLmSession {
  std::vector<float> mel;      // n_mels rows of the last utterance's frames
  std::vector<float> enc_out;  // T_enc rows of output_dim values
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// The graph plumbing every session shares.
using namespace transcribe::session_plumbing;

// Frees the session's graph context and makes a fresh descriptor-only one of `mib` MiB; 0 or 4.
transcribe_status new_compute_ctx(QwenAsrSession& session, size_t mib);
// The session's scheduler over the model's backends, made on first use.
bool ensure_scheduler(QwenAsrSession& session, const QwenAsrModel& model);

}  // namespace transcribe::qwen3_asr
