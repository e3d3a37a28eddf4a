#include "speech/models/qwen3_asr/session.h"

#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/core/session_compute.h"
#include "speech/models/qwen3_asr/model.h"

namespace transcribe::qwen3_asr {

QwenAsrSession::~QwenAsrSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

int32_t kv_type_for(const QwenAsrSession& session) {
  return session.flash_attn == TRANSCRIBE_FLASH_OFF ? 0 : 1;
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &qwen3_asr_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<QwenAsrSession>();
  session->model = model;
  if (params != nullptr) {
    session->n_threads = params->n_threads;
    session->flash_attn = params->flash_attn;
    session->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
  }
  session->encoder_use_flash = false;
  session->decoder_use_flash = true;
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  const auto* m = static_cast<const QwenAsrModel*>(model);
  const QwenAsrHParams& hp = m->hparams;
  if (!causal_lm::kv_init(session->kv, m->selection.primary, kInitialKvPositions, hp.dec_n_kv_heads,
                          hp.head_dim, hp.dec_n_layers, kv_type_for(*session))) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "qwen3_asr init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d "
               "layers) \xE2\x80\x94 out of memory.",
               kInitialKvPositions, hp.dec_n_kv_heads, hp.head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

transcribe_status new_compute_ctx(QwenAsrSession& session, size_t mib) {
  if (session.graph_ctx != nullptr) ggml_free(session.graph_ctx);
  ggml_init_params params{mib * 1024 * 1024, nullptr, true};
  session.graph_ctx = ggml_init(params);
  return session.graph_ctx != nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

bool ensure_scheduler(QwenAsrSession& session, const QwenAsrModel& model) {
  if (session.sched != nullptr) return true;
  const std::vector<ggml_backend_t> backends(model.selection.backends.begin(),
                                             model.selection.backends.end());
  if (backends.empty()) return false;
  session.sched = new_session_scheduler(&session, backends, 16384);
  return session.sched != nullptr;
}

bool allocate_graph(QwenAsrSession& session, ggml_cgraph* graph) {
  ggml_backend_sched_reset(session.sched);
  return ggml_backend_sched_alloc_graph(session.sched, graph);
}

int compute_graph(QwenAsrSession& session, ggml_cgraph* graph) {
  sched_set_n_threads(session.sched, session.n_threads);
  return static_cast<int>(ggml_backend_sched_graph_compute(session.sched, graph));
}

bool abort_requested(QwenAsrSession& session) {
  if (session.abort_callback == nullptr || !session.abort_callback(session.abort_user_data)) return false;
  session.aborted = true;
  return true;
}

}  // namespace transcribe::qwen3_asr
