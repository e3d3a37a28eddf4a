/*
 * Creates parakeet sessions and manages the ggml state they compute with. A run recreates the
 * graph context, builds its graph there, ensures the scheduler, allocates the graph and only then
 * computes it. The scheduler outlives single graphs, while the context is replaced for each one.
 */
#include "speech/models/parakeet/session.h"

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/family_session.h"
#include "speech/core/session_compute.h"
#include "speech/core/session_graph.h"
#include "speech/models/parakeet/model.h"

namespace transcribe::parakeet {

transcribe_status parakeet_session_init(transcribe_model* model, const transcribe_session_params* params,
                                        transcribe_session** out) {
  return new_family_session<ParakeetSession>(model, &parakeet_arch_ops, params, out);
}

bool recreate_compute_ctx(ParakeetSession& session, size_t bytes) {
  if (session.graph_ctx != nullptr) ggml_free(session.graph_ctx);
  session.graph_ctx = nullptr;
  // enc_out lived in the freed context and would dangle.
  session.enc_out = nullptr;
  ggml_init_params params{bytes, nullptr, true};
  session.graph_ctx = ggml_init(params);
  return session.graph_ctx != nullptr;
}

bool ensure_scheduler(ParakeetSession& session, const ParakeetModel& model) {
  if (session.sched != nullptr) return true;
  std::vector<ggml_backend_t> backends(model.selection.backends.begin(), model.selection.backends.end());
  if (backends.empty()) return false;
  session.sched = new_session_scheduler(&session, backends, kSchedulerNodes);
  return session.sched != nullptr;
}

bool allocate_graph(ParakeetSession& session, ggml_cgraph* graph) {
  // The reset drops the previous graph's allocation, so its outputs must have been read out before
  // the next graph is allocated.
  ggml_backend_sched_reset(session.sched);
  return ggml_backend_sched_alloc_graph(session.sched, graph);
}

int compute_graph(ParakeetSession& session, ggml_cgraph* graph) {
  use_run_threads(session, GraphSize::window, nullptr);
  return static_cast<int>(ggml_backend_sched_graph_compute(session.sched, graph));
}

}  // namespace transcribe::parakeet
