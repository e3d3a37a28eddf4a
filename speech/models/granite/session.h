// The granite session: the host buffers of the last run, the single and batched key/value
// caches kept between runs, and the compute helpers over the session's scheduler. One
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/causal_lm.h"
#include "speech/core/model.h"
#include "speech/core/session_graph.h"

struct ggml_cgraph;

namespace transcribe::granite {

struct GraniteModel;

struct GraniteSession final : transcribe_session {
  ~GraniteSession() override;

  std::vector<float> features;    // stacked rows of the last run
  std::vector<float> audio_embd;  // T values per audio embedding
  int32_t n_audio = 0;
  bool flash_forced = false;
  bool use_flash = true;
  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t kv_batched_n = 0;         // sequences the batched cache was built for
  int32_t kv_batched_capacity = 0;  // positions per sequence
};

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// The graph plumbing every session shares.
using namespace transcribe::session_plumbing;
using transcribe::new_compute_ctx;

// The session's scheduler over the model's backends, made on first use.
bool ensure_scheduler(GraniteSession& session, const GraniteModel& model);

}  // namespace transcribe::granite
