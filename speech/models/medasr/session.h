// A MedASR session, its run slots and the CTC read-out of the graph's logits.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/ctc_greedy.h"
#include "speech/core/model.h"
#include "speech/models/medasr/model.h"

namespace transcribe::medasr {

struct MedAsrSession : transcribe_session {
  std::vector<float> features;  // frame-major: frames rows of num_mels (batched: packed)
  std::vector<float> logits;    // T_enc rows of vocab per utterance
};

using MedAsrEmissions = TokenEmissions;

constexpr int64_t kTokenFrameMs = 40;

transcribe_status medasr_session_init(transcribe_model* model, const transcribe_session_params* params,
                                      transcribe_session** out);
transcribe_status medasr_run(transcribe_session* session, const float* samples, int32_t n_samples,
                             const transcribe_run_params* params);
transcribe_status medasr_run_batch(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params);

// Greedy CTC over T rows of `vocab` logits; ids 1, 2 and 3 are never emitted.
MedAsrEmissions medasr_ctc_decode(const float* logits, int32_t vocab, int32_t frames, int32_t blank_id);
transcribe_status medasr_decode_utterance(MedAsrSession& session, const MedAsrModel& model,
                                          const float* logits, int32_t frames);

}  // namespace transcribe::medasr
