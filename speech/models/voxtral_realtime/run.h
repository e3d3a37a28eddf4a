// The run and run_batch slots of the voxtral_realtime table, and the pieces of a run that
// the batch and the stream share: padding, the streaming prompt and its prefill.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

namespace transcribe::voxtral_realtime {

struct Model;
struct Session;

// Guesses per verify graph at most, and the token guessed where the history has none.
inline constexpr int32_t kMaxGuesses = 8;
inline constexpr int32_t kGuessFiller = 32;
// Silent audio tokens after the audio beyond the delay.
inline constexpr int32_t kRightPadExtra = 11;

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples,
                            const int32_t* n_samples, int32_t n, const transcribe_run_params* params);
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params);

// One clip with `delay` delay tokens and `guesses` guessed tokens per verify (0: one step
// graph per token). The text is returned; the session's raw text is set.
transcribe_status run_offline(Session& session, const Model& model, const float* samples, int32_t n_samples,
                              int32_t delay, bool dumping, int32_t guesses, std::string& out_text);

// Guesses a run asks for through the trailing integer of its parameters.
int32_t guess_length(const transcribe_run_params* params);

// The clip with silence around it: 32 audio tokens before, the clip rounded up to whole
// audio tokens, delay + 11 tokens after.
std::vector<float> pad_clip(const Model& model, const float* samples, int64_t n_samples, int32_t delay);

// bos followed by 32 + delay streaming pad tokens.
std::vector<int32_t> streaming_prompt(const Model& model, int32_t delay);

// Index of the first largest value.
int32_t first_max(const float* values, int64_t n);

// Prefills the session's decoder cache with the prompt over the first prompt-length audio
// embeddings and returns the last position's logits. Messages begin with `who`.
transcribe_status prefill_prompt(Session& session, const Model& model, const std::vector<int32_t>& prompt,
                                 const float* audio, const char* who, std::vector<float>& logits);

}  // namespace transcribe::voxtral_realtime
