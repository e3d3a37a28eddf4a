#pragma once
// Offline run support shared by the C entry point and the architectures' batched runs.

#include "speech/core/model.h"

namespace transcribe {

// Range, timestamp, language and translation checks of a request against the model.
transcribe_status validate_run_request(const transcribe_session* session,
                                       const transcribe_run_params* params);

// Warns (never fails) for pnc/itn/diarize toggles the model has no feature bit for.
void warn_unsupported_toggles(const transcribe_model* model, const transcribe_run_params* params);

// Frees the session's scheduler and graph context, then calls its release hook.
void session_release_compute(transcribe_session* session);

// A copy of the session's current results with the given status.
UtteranceResult snapshot_utterance_result(const transcribe_session* session, int32_t status);
// A record of an utterance that gave no results: its status only.
UtteranceResult status_record(int32_t status);
void utterance_results_push_back(transcribe_session* session, UtteranceResult result);
void utterance_result_destroy(UtteranceResult* result);

}  // namespace transcribe
