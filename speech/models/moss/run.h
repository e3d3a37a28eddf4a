// The moss run and batched-run slots, and the per-op profile of TRANSCRIBE_PERF_DEBUG.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/include/transcribe.h"

struct ggml_tensor;
struct transcribe_session;

namespace transcribe::moss {

struct MossHParams;

// Tokens held back from the context for the answer.
constexpr int32_t kGenerationReserve = 256;

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// The context limit of a run: the session's n_ctx when positive and below the model's
// positions, else the model's positions.
int32_t context_limit(int32_t session_n_ctx, const MossHParams& hp);
// Generated tokens allowed: 256 up to 64 audio embeddings, else 2 T_enc + 128; at most the
// room the context leaves after the prompt.
int32_t generation_cap(int32_t T_enc, int32_t T_prompt, int32_t limit);
// The smallest power of two from 1024 that holds `need`, at most `cap`.
int32_t step_window(int32_t need, int32_t cap);

// Per-operation wall time of node-by-node computation.
struct MossOpProfile {
  double ms[101] = {};
  long long count[101] = {};
  int64_t node_start_us = 0;
};
bool profile_eval_callback(ggml_tensor* t, bool ask, void* user_data);
void print_op_profile(const char* label, const MossOpProfile& profile);

}  // namespace transcribe::moss
