// What a granite run asks the decoder: the task checks the model adds to the core's, the
// instruction for transcription, translation, word timestamps or speaker attribution, and
// the chat prompt around the audio positions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

struct transcribe_session;

namespace transcribe::granite {

struct GraniteModel;

// Prefix and suffix token ids; a run places its audio positions between them.
struct GranitePrompt {
  std::vector<int32_t> prefix;
  std::vector<int32_t> suffix;
};

// The model can attribute speakers and the params ask for it.
bool diarize_requested(const GraniteModel& model, const transcribe_run_params* params);

// The run_validate slot: diarization refuses translation (1) and timestamps finer than
// the default (12).
transcribe_status run_validate(transcribe_session* session, const transcribe_run_params* params);

// The language word of a translation target ("fr", "FRA", "french" -> "French"), or empty.
std::string target_language_word(const char* target);

// The instruction text for the variant and the params; 0 or 1 after the message.
transcribe_status build_instruction(const GraniteModel& model, const transcribe_run_params* params,
                                    std::string& out);

// 0, 1 for a refused task, or the tokenizer's status.
transcribe_status build_prompt(const GraniteModel& model, const transcribe_run_params* params,
                               GranitePrompt& out);

}  // namespace transcribe::granite
