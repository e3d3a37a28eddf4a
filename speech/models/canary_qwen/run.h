// The canary_qwen run and batched-run slots, and the per-utterance pieces both use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

struct transcribe_session;

namespace transcribe::canary_qwen {

struct CanaryQwenModel;
struct CanaryQwenSession;
struct CanaryQwenHParams;

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// The session's context limit: its n_ctx when positive and below the model's positions.
int32_t effective_context(const CanaryQwenSession& session, const CanaryQwenHParams& hp);
// KV positions for `need` (prompt plus the generation reserve): 1024 doubled until it fits.
int32_t kv_capacity_for(int32_t need);

// Prefix, one placeholder per audio frame, suffix.
std::vector<int32_t> assemble_prompt(const CanaryQwenModel& model, int32_t T_audio);

// Encoder and projection over `mel` (band-major, `n_frames` frames) into `audio`
// ([P, T_audio] row after row). `single` selects the run slot's messages and dumps; the
// batched run stays quiet. `encode_us` gets the compute time added.
transcribe_status encode_utterance(CanaryQwenSession& session, const CanaryQwenModel& model,
                                   const std::vector<float>& mel, int32_t n_frames, bool single,
                                   std::vector<float>& audio, int32_t& T_audio, int64_t& encode_us);

// Text of generated ids without one trailing end-of-sequence id.
std::string decode_text(const CanaryQwenModel& model, std::vector<int32_t> ids);

}  // namespace transcribe::canary_qwen
