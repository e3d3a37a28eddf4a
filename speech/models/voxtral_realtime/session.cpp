/*
 * Creates and tears down the session and binds the shared graph helpers to this family's sizes and
 * messages. session_init fills a new session through new_family_session, and the destructor frees
 * what runs and streams left in it. A graph goes through reset_compute_ctx, building,
 * ensure_scheduler and allocation before compute_graph or compute_step_graph may run it.
 */
#include "speech/models/voxtral_realtime/session.h"

#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/env.h"
#include "speech/core/family_session.h"
#include "speech/core/log.h"
#include "speech/core/teardown.h"
#include "speech/models/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

// session_init allocates only kv, so the other two caches can still be empty here.
Session::~Session() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
  causal_lm::kv_free(enc_kv);
  ada.release();
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return new_family_session<Session>(
      model, &voxtral_realtime_arch_ops, params, out, [model](Session& session) -> transcribe_status {
        // Both flags must be set before apply_flash_env, which takes them by reference and may
        // change them.
        session.encoder_use_flash = true;
        session.decoder_use_flash = true;
        apply_flash_env(session.encoder_use_flash, session.decoder_use_flash);
        const auto* m = static_cast<const Model*>(model);
        const HParams& hp = m->hparams;
        // Starts at 2048 positions; stream_begin replaces this cache when the decoder's sliding
        // window is larger.
        if (!causal_lm::kv_init(session.kv, m->selection.primary, kInitialKvPositions, hp.n_kv_heads,
                                hp.head_dim, hp.dec_n_layers, kv_type_for(session)))
          return log_fail(
              TRANSCRIBE_ERR_OUT_OF_MEMORY,
              "voxtral_realtime init_context: KV cache allocation failed \xE2\x80\x94 out of memory.");
        return TRANSCRIBE_OK;
      });
}

bool ensure_scheduler(Session& session, const Model& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, 16384);
}

transcribe_status reset_compute_ctx(Session& session, size_t bytes) {
  if (new_compute_ctx(session, bytes)) return TRANSCRIBE_OK;
  return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                  "voxtral_realtime: compute context allocation failed \xE2\x80\x94 out of memory.");
}

bool compute_graph(Session& session, ggml_cgraph* graph) {
  return transcribe::compute_graph(session, graph) == GGML_STATUS_SUCCESS;
}

bool compute_step_graph(Session& session, ggml_cgraph* graph) {
  return transcribe::compute_step_graph(session, graph) == GGML_STATUS_SUCCESS;
}

}  // namespace transcribe::voxtral_realtime
