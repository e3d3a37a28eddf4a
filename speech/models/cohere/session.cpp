#include "speech/models/cohere/session.h"

#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/env.h"
#include "speech/core/session_compute.h"
#include "speech/models/cohere/model.h"

namespace transcribe::cohere {

CohereSession::~CohereSession() {
  kv_cache_free(kv_cache);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &cohere_asr_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<CohereSession>();
  session->model = model;
  if (params != nullptr) {
    session->n_threads = params->n_threads;
    session->flash_attn = params->flash_attn;
    session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
  }
  const auto* cohere = static_cast<const CohereModel*>(model);
  session->use_flash_encoder = cohere->selection.primary_kind != TRANSCRIBE_BACKEND_KIND_METAL;
  session->use_flash_decoder = true;
  apply_flash_env(session->use_flash_encoder, session->use_flash_decoder);
  *out = session.release();
  return TRANSCRIBE_OK;
}

bool new_compute_ctx(CohereSession& session, size_t bytes) {
  if (session.graph_ctx != nullptr) ggml_free(session.graph_ctx);
  session.graph_ctx = nullptr;
  session.enc_out = nullptr;
  ggml_init_params params{bytes, nullptr, true};
  session.graph_ctx = ggml_init(params);
  return session.graph_ctx != nullptr;
}

bool ensure_scheduler(CohereSession& session, const CohereModel& model) {
  if (session.sched != nullptr) return true;
  const std::vector<ggml_backend_t> backends(model.selection.backends.begin(),
                                             model.selection.backends.end());
  if (backends.empty()) return false;
  session.sched = new_session_scheduler(&session, backends, 16384);
  return session.sched != nullptr;
}

bool allocate_graph(CohereSession& session, ggml_cgraph* graph) {
  ggml_backend_sched_reset(session.sched);
  return ggml_backend_sched_alloc_graph(session.sched, graph);
}

int compute_graph(CohereSession& session, ggml_cgraph* graph) {
  sched_set_n_threads(session.sched, session.n_threads);
  return static_cast<int>(ggml_backend_sched_graph_compute(session.sched, graph));
}

bool abort_requested(CohereSession& session) {
  if (session.abort_callback == nullptr || !session.abort_callback(session.abort_user_data)) return false;
  session.aborted = true;
  return true;
}

}  // namespace transcribe::cohere
