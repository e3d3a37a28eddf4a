// A SenseVoice session, its run slots and the CTC read-out of its log-probabilities.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/model.h"
#include "speech/models/sensevoice/model.h"

namespace transcribe::sensevoice {

struct SenseVoiceSession : transcribe_session {
  std::vector<float> features;   // T_lfr x d_input
  std::vector<float> pos_table;  // (T + 4) x d_input
  std::vector<float> log_probs;  // frames x V
  std::vector<int32_t> token_ids;
};

transcribe_status sensevoice_session_init(transcribe_model* model, const transcribe_session_params* params,
                                          transcribe_session** out);
transcribe_status sensevoice_run(transcribe_session* session, const float* samples, int32_t n_samples,
                                 const transcribe_run_params* params);
transcribe_status sensevoice_run_batch(transcribe_session* session, const float* const* samples,
                                       const int32_t* n_samples, int32_t n_utterances,
                                       const transcribe_run_params* params);

// The language prefix id for a request's language code (null, "" and "auto": automatic).
int32_t sensevoice_language_token(const SenseVoicePrefixIds& ids, const char* language);
// The text-normalisation prefix id for the request's itn toggle.
int32_t sensevoice_textnorm_token(const SenseVoicePrefixIds& ids, const transcribe_run_params* params);

// Greedy CTC over `frames` rows of `vocab` log-probabilities into the session's results.
void sensevoice_ctc_decode_results(SenseVoiceSession& session, const SenseVoiceModel& model,
                                   const transcribe_run_params* params, const float* log_probs,
                                   int32_t frames, int32_t vocab, const char* language, int64_t n_samples);

}  // namespace transcribe::sensevoice
