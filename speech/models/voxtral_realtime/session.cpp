#include "speech/models/voxtral_realtime/session.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/core/session_compute.h"
#include "speech/core/teardown.h"
#include "speech/models/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

Session::~Session() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
  causal_lm::kv_free(enc_kv);
  safe_backend_buffer_free(ada_buffer);
  if (ada_ctx != nullptr) ggml_free(ada_ctx);
}

int32_t kv_type_for(const Session& session) {
  return session.flash_attn == TRANSCRIBE_FLASH_OFF ? 0 : 1;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &voxtral_realtime_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<Session>();
  session->model = model;
  if (params != nullptr) {
    session->n_threads = params->n_threads;
    session->flash_attn = params->flash_attn;
    session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
  }
  session->encoder_use_flash = true;
  session->decoder_use_flash = true;
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  const auto* m = static_cast<const Model*>(model);
  const HParams& hp = m->hparams;
  if (!causal_lm::kv_init(session->kv, m->selection.primary, kInitialKvPositions, hp.dec_n_kv_heads,
                          hp.dec_head_dim, hp.dec_n_layers, kv_type_for(*session)))
    return fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                "voxtral_realtime init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
  *out = session.release();
  return TRANSCRIBE_OK;
}

bool new_compute_ctx(Session& session, size_t bytes) {
  if (session.graph_ctx != nullptr) ggml_free(session.graph_ctx);
  ggml_init_params params{bytes, nullptr, true};
  session.graph_ctx = ggml_init(params);
  return session.graph_ctx != nullptr;
}

bool ensure_scheduler(Session& session, const Model& model) {
  if (session.sched != nullptr) return true;
  const std::vector<ggml_backend_t> backends(model.selection.backends.begin(),
                                             model.selection.backends.end());
  if (backends.empty()) return false;
  session.sched = new_session_scheduler(&session, backends, 16384);
  return session.sched != nullptr;
}

bool allocate_graph(Session& session, ggml_cgraph* graph) {
  ggml_backend_sched_reset(session.sched);
  return ggml_backend_sched_alloc_graph(session.sched, graph);
}

bool compute_graph(Session& session, ggml_cgraph* graph) {
  sched_set_n_threads(session.sched, session.n_threads);
  return ggml_backend_sched_graph_compute(session.sched, graph) == GGML_STATUS_SUCCESS;
}

bool abort_requested(Session& session) {
  if (session.abort_callback == nullptr || !session.abort_callback(session.abort_user_data)) return false;
  session.aborted = true;
  return true;
}

transcribe_status fail(transcribe_status status, const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  log_printf(TRANSCRIBE_LOG_ERROR, "%s", buffer);
  return status;
}

}  // namespace transcribe::voxtral_realtime
