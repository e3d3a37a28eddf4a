/*
 * Creates, resets and frees the state that encoder-decoder runs share, handing the context and
 * scheduler work to the library's general session helpers.
 */
#include "speech/core/encdec_session.h"

#include "speech/core/env.h"
#include "speech/core/session_graph.h"

namespace transcribe::encdec {

EncDecSession::~EncDecSession() {
  release_kv_cache(kv_cache);
}

transcribe_status init_session(transcribe_model* model, const BackendSelection& selection,
                               const transcribe_session_params* params, transcribe_session** out) {
  auto session = std::make_unique<EncDecSession>();
  session->model = model;
  apply_session_params(*session, params);
  // A default from the backend; the environment overrides follow, since they would be lost if
  // these assignments came after them.
  session->use_flash_encoder = selection.primary_kind != TRANSCRIBE_BACKEND_KIND_METAL;
  session->use_flash_decoder = true;
  apply_flash_env(session->use_flash_encoder, session->use_flash_decoder);
  *out = session.release();
  return TRANSCRIBE_OK;
}

bool new_compute_ctx(EncDecSession& session, size_t bytes) {
  // The tensor belongs to the compute context about to be replaced, so the handle is dropped first
  // and cannot dangle even if the new context fails.
  session.enc_out = nullptr;
  return transcribe::new_compute_ctx(static_cast<transcribe_session&>(session), bytes);
}

bool ensure_scheduler(EncDecSession& session, const BackendSelection& selection) {
  return transcribe::ensure_scheduler(session, selection, 16384);
}

}  // namespace transcribe::encdec
