#include "speech/models/granite/session.h"

#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/env.h"
#include "speech/core/session_compute.h"
#include "speech/models/granite/model.h"

namespace transcribe::granite {
namespace {

constexpr size_t kSchedulerGraphSize = 32768;

}  // namespace

GraniteSession::~GraniteSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

int32_t kv_type_for(const GraniteSession& session) {
  return session.flash_attn == TRANSCRIBE_FLASH_OFF ? 0 : 1;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &granite_speech_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<GraniteSession>();
  session->model = model;
  if (params != nullptr) {
    session->n_threads = params->n_threads;
    session->flash_attn = params->flash_attn;
    session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
  }
  session->use_flash = true;
  session->flash_forced = false;
  apply_flash_env(session->flash_forced, session->use_flash);
  *out = session.release();
  return TRANSCRIBE_OK;
}

bool new_compute_ctx(GraniteSession& session, size_t bytes) {
  if (session.graph_ctx != nullptr) ggml_free(session.graph_ctx);
  ggml_init_params params{bytes, nullptr, true};
  session.graph_ctx = ggml_init(params);
  return session.graph_ctx != nullptr;
}

bool ensure_scheduler(GraniteSession& session, const GraniteModel& model) {
  if (session.sched != nullptr) return true;
  const std::vector<ggml_backend_t> backends(model.selection.backends.begin(),
                                             model.selection.backends.end());
  if (backends.empty()) return false;
  session.sched = new_session_scheduler(&session, backends, kSchedulerGraphSize);
  return session.sched != nullptr;
}

bool allocate_graph(GraniteSession& session, ggml_cgraph* graph) {
  ggml_backend_sched_reset(session.sched);
  return ggml_backend_sched_alloc_graph(session.sched, graph);
}

int compute_graph(GraniteSession& session, ggml_cgraph* graph) {
  sched_set_n_threads(session.sched, session.n_threads);
  return static_cast<int>(ggml_backend_sched_graph_compute(session.sched, graph));
}

bool abort_requested(GraniteSession& session) {
  if (session.abort_callback == nullptr || !session.abort_callback(session.abort_user_data)) return false;
  session.aborted = true;
  return true;
}

}  // namespace transcribe::granite
