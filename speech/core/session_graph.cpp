/*
 * Takes a session from its caller's parameters to a computed graph, keeping the state in the
 * session itself. ensure_scheduler has to succeed before allocate_graph, and allocate_graph before
 * a compute function, since these use session.sched as it stands. A stop reaches session.aborted
 * from a graph's status or from asking the callback, and stopped_or turns both into one status.
 */
#include "speech/core/session_graph.h"

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/backends.h"

namespace transcribe {

void apply_session_params(transcribe_session& session, const transcribe_session_params* params) {
  if (params == nullptr) return;
  session.n_threads = params->n_threads;
  session.flash_attn = params->flash_attn;
  session.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
}

int32_t kv_type_for(const transcribe_session& session) {
  return session.flash_attn == TRANSCRIBE_FLASH_OFF ? 0 : 1;
}

bool new_compute_ctx(transcribe_session& session, size_t bytes) {
  if (session.graph_ctx != nullptr) ggml_free(session.graph_ctx);
  // With no_alloc set, `bytes` pays for tensor and graph records alone; tensor data gets its
  // memory in allocate_graph. Tensors of the freed context are gone, so pointers to them must not
  // be used after this call.
  ggml_init_params params{bytes, nullptr, true};
  session.graph_ctx = ggml_init(params);
  return session.graph_ctx != nullptr;
}

bool ensure_scheduler(transcribe_session& session, const std::vector<ggml_backend*>& model_backends,
                      size_t graph_size) {
  // An existing scheduler is kept whatever is passed: after a first call with 8192, one asking for
  // 16384 still leaves room for 8192.
  if (session.sched != nullptr) return true;
  if (model_backends.empty()) return false;
  session.sched = new_session_scheduler(&session, model_backends, graph_size);
  return session.sched != nullptr;
}

bool ensure_scheduler(transcribe_session& session, const BackendSelection& selection, size_t graph_size) {
  const std::vector<ggml_backend*> backends(selection.backends.begin(), selection.backends.end());
  return ensure_scheduler(session, backends, graph_size);
}

bool allocate_graph(transcribe_session& session, ggml_cgraph* graph) {
  ggml_backend_sched_reset(session.sched);
  return ggml_backend_sched_alloc_graph(session.sched, graph);
}

int compute_graph(transcribe_session& session, ggml_cgraph* graph) {
  use_run_threads(session, GraphSize::window, graph);
  const ggml_status status = ggml_backend_sched_graph_compute(session.sched, graph);
  if (status == GGML_STATUS_ABORTED) session.aborted = true;
  return static_cast<int>(status);
}

int compute_step_graph(transcribe_session& session, ggml_cgraph* graph) {
  use_run_threads(session, GraphSize::step, graph);
  const int64_t start = ggml_time_us();
  const ggml_status status = ggml_backend_sched_graph_compute(session.sched, graph);
  // Timing starts after the thread count is set, and only a completed graph counts: one stopped
  // early would make its thread count look fast.
  if (status == GGML_STATUS_SUCCESS) step_computed(session, graph, ggml_time_us() - start);
  if (status == GGML_STATUS_ABORTED) session.aborted = true;
  return static_cast<int>(status);
}

bool abort_requested(transcribe_session& session) {
  if (session.abort_callback == nullptr || !session.abort_callback(session.abort_user_data)) return false;
  session.aborted = true;
  return true;
}

transcribe_status stopped_or(transcribe_session& session, transcribe_status status) {
  if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_ABORTED) return status;
  // The flag is tested first, so the callback is not asked again once a stop is recorded.
  return session.aborted || abort_requested(session) ? TRANSCRIBE_ERR_ABORTED : status;
}

}  // namespace transcribe

extern "C" transcribe_status transcribe_session_set_abort_callback(transcribe_session* session,
                                                                   transcribe_abort_callback callback,
                                                                   void* user_data) {
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  session->abort_callback = callback;
  session->abort_user_data = callback != nullptr ? user_data : nullptr;
  session->cpu.set_abort_callback(callback, session->abort_user_data);
  return TRANSCRIBE_OK;
}
