// The voxtral session: the single and batched key/value caches kept between runs, the host
// buffers every run reuses, and the compute helpers over the session's scheduler. One
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/causal_lm_session.h"
#include "speech/core/model.h"
#include "speech/core/session_graph.h"

struct ggml_cgraph;

namespace transcribe::voxtral {

struct VoxtralModel;

// Positions of the single cache a new session starts with.
inline constexpr int32_t kInitialKvPositions = 4096;

struct VoxtralSession final : CausalLmSession {
  std::vector<float> mel;         // band-major features of the current utterance
  std::vector<float> audio_embd;  // hidden_size values per audio token
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// The graph plumbing every session shares.
using namespace transcribe::session_plumbing;
using transcribe::new_compute_ctx;

// The session's scheduler over the model's backends, made on first use.
bool ensure_scheduler(VoxtralSession& session, const VoxtralModel& model);

}  // namespace transcribe::voxtral
