// The run and run_batch slots of the qwen3_asr table, and what the batched path shares
// with a single run: the context limit and the cache window.
#pragma once

#include <cstdint>

#include "speech/include/transcribe.h"

namespace transcribe::qwen3_asr {

struct QwenAsrModel;
struct QwenAsrSession;

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// The first power of two from 1024 that covers `need`, at most `cap`.
int32_t kv_window(int64_t need, int32_t cap);

}  // namespace transcribe::qwen3_asr
