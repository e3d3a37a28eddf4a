/*
 * Creates a session with fused attention on by default, gives its graphs a scheduler over the
 * model's backends, and frees both key/value caches when the session is destroyed.
 */
#include "speech/models/granite/session.h"

#include <memory>

#include "speech/core/env.h"
#include "speech/core/family_session.h"
#include "speech/models/granite/model.h"

namespace transcribe::granite {
namespace {

// One scheduler serves the encoder, projector, prefill and step graphs, so this must cover the
// largest of them.
constexpr size_t kSchedulerGraphSize = 32768;

}  // namespace

GraniteSession::~GraniteSession() {
  causal_lm::kv_free(kv);
  causal_lm::kv_free(kv_batched);
}

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return new_family_session<GraniteSession>(model, &granite_speech_arch_ops, params, out,
                                            [](GraniteSession& session) {
                                              // The defaults are set before the environment is
                                              // applied, so that the environment has the last
                                              // word.
                                              session.use_flash = true;
                                              session.flash_forced = false;
                                              apply_flash_env(session.flash_forced, session.use_flash);
                                              return TRANSCRIBE_OK;
                                            });
}

bool ensure_scheduler(GraniteSession& session, const GraniteModel& model) {
  return transcribe::ensure_scheduler(session, model.selection.backends, kSchedulerGraphSize);
}

}  // namespace transcribe::granite
