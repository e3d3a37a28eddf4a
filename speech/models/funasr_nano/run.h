// The funasr_nano run and batched-run slots, and the per-utterance pieces both use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

struct transcribe_session;

namespace transcribe::funasr_nano {

struct FunAsrNanoModel;
struct FunAsrNanoSession;
struct FunAsrNanoHParams;

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// The session's context limit: its n_ctx when positive and below the model's positions.
int32_t context_cap(const FunAsrNanoSession& session, const FunAsrNanoHParams& hp);
// KV positions for `need` (prompt plus the generation reserve): 1024 doubled until it fits.
int32_t kv_capacity_for(int32_t need);

// Encoder then adaptor over `features` (T_lfr stacked frames); the adaptor rows in `audio`.
// `single` selects the run slot's messages and dumps; the batched run stays quiet and maps
// every failure to status 1. `encode_us` gets the compute times added.
transcribe_status encode_utterance(FunAsrNanoSession& session, const FunAsrNanoModel& model,
                                   const std::vector<float>& features, int32_t T_lfr, bool single,
                                   std::vector<float>& audio, int64_t& encode_us);

// Text of generated ids without one trailing end-of-sequence id.
std::string decode_text(const FunAsrNanoModel& model, std::vector<int32_t> ids);

}  // namespace transcribe::funasr_nano
