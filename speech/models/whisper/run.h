// The whisper runs: the long-form run (the run slot) and the batched run (run_batch),
// plus the operation-table slots that check a run's extension.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/include/transcribe.h"
#include "speech/models/whisper/request.h"

struct transcribe_session;
struct transcribe_model;

namespace transcribe::whisper {

struct WhisperSession;
struct WhisperModel;

RequestParams request_params_of(const transcribe_run_params* params);

transcribe_status whisper_run(transcribe_session* session, const float* samples, int32_t n_samples,
                              const transcribe_run_params* params);

transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples,
                                    const int32_t* n_samples, int32_t n_utterances,
                                    const transcribe_run_params* params);

bool whisper_ext_check(const transcribe_model* model, int32_t kind, uint32_t fourcc);
transcribe_status whisper_run_validate(transcribe_session* session, const transcribe_run_params* params);

// Language detection from the encoder output of the current window (host copy in the
// session): the language token with the largest logit after the start of transcript.
// Returns TRANSCRIBE_OK with token -1 when nothing could be chosen.
transcribe_status detect_language(WhisperSession& session, const WhisperModel& model, const float* enc_host,
                                  int32_t T, int32_t& token, std::string& code);

// Frame-major copy of a band-major mel matrix.
void mel_to_frame_major(const std::vector<float>& band_major, int32_t n_mels, int32_t n_frames,
                        std::vector<float>& out);

}  // namespace transcribe::whisper
