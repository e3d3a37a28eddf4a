// The canary run and batched-run slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/encdec_family.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary/session.h"

namespace transcribe::canary {

struct CanaryModel;

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// Text of generated ids as the results carry it: without control tokens unless kept, and
// without one leading space.
std::string transcript_text(const CanaryModel& model, const std::vector<int32_t>& ids, bool keep_special);

// Encodes band-major features into the session's compute context: fills "pos_emb.in",
// computes, and copies [D, T_enc] to `out`. Adds the compute time to `encode_us`.
transcribe_status encode_one_to_host(CanarySession& session, const CanaryModel& model, const float* features,
                                     int32_t n_mel_frames, std::vector<float>& out, int32_t& out_T_enc,
                                     int64_t& encode_us);

}  // namespace transcribe::canary
