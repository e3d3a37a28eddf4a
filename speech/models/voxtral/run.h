// The run and run_batch slots of the voxtral table, and the pieces of a run the batched
// path shares: chunked prefill, the context limit and the transcript text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/byte_units.h"
#include "speech/include/transcribe.h"

namespace transcribe::voxtral {

// The graph context of one prefill graph, whole or chunked.
constexpr size_t kPrefillContextBytes = 64 * kMiB;

struct VoxtralModel;
struct VoxtralSession;

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// Fills the session's cache with the whole prompt, `chunk` positions per graph, and writes
// the last position's vocab_size logits. 0, 4 or 7 after the message.
transcribe_status prefill_chunked(VoxtralSession& session, const VoxtralModel& model,
                                  const std::vector<int32_t>& prompt_ids, int32_t prefix, int32_t n_audio,
                                  int32_t chunk, std::vector<float>& out_logits);

// The raw text without leading and trailing white space.
std::string strip_text(const std::string& raw);

}  // namespace transcribe::voxtral
