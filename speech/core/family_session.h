// A family's new session: the model and the caller's parameters on a fresh session of the
// family's type, with the family's own choices, handed out only when they all hold.
#pragma once

#include <memory>

#include "speech/core/arch_ops.h"
#include "speech/core/gguf_load.h"
#include "speech/core/model.h"
#include "speech/core/session_graph.h"

namespace transcribe {

// Status 2 when `model` or `out` is missing or the model is not of the family whose table is
// `ops`; otherwise `prepare(session)` (the family's flags, caches) decides, and `out` is set
// only on success.
template <class Session, class Prepare>
transcribe_status new_family_session(transcribe_model* model, const transcribe_arch_ops* ops,
                                     const transcribe_session_params* params, transcribe_session** out,
                                     Prepare prepare) {
  if (model == nullptr || out == nullptr || model->ops != ops) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto session = std::make_unique<Session>();
  session->model = model;
  apply_session_params(*session, params);
  TRANSCRIBE_TRY(prepare(*session));
  *out = session.release();
  return TRANSCRIBE_OK;
}

template <class Session>
transcribe_status new_family_session(transcribe_model* model, const transcribe_arch_ops* ops,
                                     const transcribe_session_params* params, transcribe_session** out) {
  return new_family_session<Session>(model, ops, params, out, [](Session&) { return TRANSCRIBE_OK; });
}

}  // namespace transcribe
