// The run and run_batch slots of the granite table, and the pieces of a run the batched
// path shares: the audio encoding of one utterance and the context limit.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/include/transcribe.h"

struct transcribe_session;

namespace transcribe::granite {

struct GraniteModel;
struct GraniteSession;

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// Messages of the encoding step, by caller.
struct EncodeMessages {
  const char* who;  // names the run in the memory bound's refusal
  const char* context;
  const char* allocation;
  const char* projector_context;
  const char* projector_allocation;
};

// Encoder then projector over `n_rows` stacked rows: the audio embeddings (T values each)
// and their count. `encode_us` receives the two computes' time. 0, 4 or 7 after the message.
transcribe_status encode_audio(GraniteSession& session, const GraniteModel& model, const float* rows,
                               int32_t n_rows, const EncodeMessages& messages, std::vector<float>& embeddings,
                               int32_t& n_audio, int64_t& encode_us);

}  // namespace transcribe::granite
