/*
 * Builds a moss session with its key/value cache and wraps the shared graph plumbing so that
 * failures come back as status codes. The scheduler is not made at session creation but when a run
 * first asks for it.
 */
#include "speech/models/moss/session.h"

#include <memory>

#include "speech/core/env.h"
#include "speech/core/log.h"
#include "speech/models/moss/model.h"

namespace transcribe::moss {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The ops comparison is what makes the cast to MossModel below valid.
  if (model == nullptr || out == nullptr || model->ops != &moss_arch_ops)
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const auto* m = static_cast<const MossModel*>(model);
  auto session = std::make_unique<MossSession>();
  session->model = model;
  apply_session_params(*session, params);
  // Flash attention defaults to on, and the environment is applied afterwards so that it has the
  // last word.
  session->encoder_use_flash = true;
  session->decoder_use_flash = true;
  apply_flash_env(session->encoder_use_flash, session->decoder_use_flash);
  const MossHParams& hp = m->hparams;
  // On failure the unique_ptr frees the session and *out stays null.
  if (!causal_lm::kv_init(session->kv, m->selection.primary, 2048, hp.n_kv_heads, hp.head_dim,
                          hp.dec_n_layers, kv_type_for(*session))) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moss init_context: KV cache allocation failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = session.release();
  return TRANSCRIBE_OK;
}

transcribe_status ensure_scheduler(MossSession& session, const MossModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384) ? TRANSCRIBE_OK
                                                                                : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status new_graph_context(MossSession& session, size_t mib) {
  return new_compute_ctx(session, mib * 1048576) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace transcribe::moss
