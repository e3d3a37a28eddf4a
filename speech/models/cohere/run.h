// The cohere-asr run and batched-run slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/encdec_batch.h"
#include "speech/core/encdec_family.h"
#include "speech/include/transcribe.h"
#include "speech/models/cohere/session.h"

namespace transcribe::cohere {

struct CohereModel;

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// The ten prompt pieces for a language ("en" when the params give none).
std::vector<std::string> prompt_pieces(const transcribe_run_params* params);
// Their ids; the first unknown piece is named in `unknown` and the result is empty.
std::vector<int32_t> prompt_ids(const CohereModel& model, const transcribe_run_params* params,
                                std::string& unknown);

using encdec::encoder_frames_for;

// Raw text and the text without one leading space.
void transcript_texts(const CohereModel& model, const std::vector<int32_t>& ids, std::string& raw,
                      std::string& text);

transcribe_status encode_one_to_host(CohereSession& session, const CohereModel& model, const float* features,
                                     int32_t n_mel_frames, std::vector<float>& out, int32_t& out_T_enc,
                                     int64_t& encode_us);

}  // namespace transcribe::cohere
