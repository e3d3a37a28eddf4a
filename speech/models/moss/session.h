// The moss session: the key/value caches kept between runs, host buffers reused by every
// run, and the compute helpers over the session's scheduler. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/causal_lm_session.h"
#include "speech/core/model.h"
#include "speech/core/session_graph.h"

struct ggml_cgraph;

namespace transcribe::moss {

struct MossModel;

struct MossSession final : CausalLmSession {
  std::vector<float> mel;         // n_mels rows of the current chunk's frames
  std::vector<float> embeddings;  // T_enc rows of hidden_size values
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// The graph plumbing every session shares.
using namespace transcribe::session_plumbing;

// The session's scheduler over the model's backends, made on first use; 0 or 4.
transcribe_status ensure_scheduler(MossSession& session, const MossModel& model);
// Frees the session's graph context and makes a fresh descriptor-only one; 0 or 4.
transcribe_status new_graph_context(MossSession& session, size_t mib);

}  // namespace transcribe::moss
