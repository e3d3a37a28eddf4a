// The chat-style prompts: control tokens around one placeholder per audio token, with the
// language hint or the translation instruction, and the names translation targets go by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

namespace transcribe::voxtral {

struct VoxtralModel;

// Where the audio placeholders sit in a prompt of prefix + N + suffix tokens.
struct PromptLayout {
  int32_t prefix = 0;
  int32_t suffix = 0;
};

// The English name of a target language code ("English" when absent or empty); unknown
// codes are written as they are.
std::string language_name(const char* code);

// "Translate this to <name>."
std::string translate_instruction(const char* target_language);

// bos [INST] [BEGIN_AUDIO] audio x N [/INST] (encode("lang:" + language)) [TRANSCRIBE]
transcribe_status build_transcribe_prompt(const VoxtralModel& model, const char* language, int32_t n_audio,
                                          std::vector<int32_t>& out_ids, PromptLayout& layout);
// bos [INST] [BEGIN_AUDIO] audio x N encode(instruction) [/INST]
transcribe_status build_translate_prompt(const VoxtralModel& model, const std::string& instruction,
                                         int32_t n_audio, std::vector<int32_t>& out_ids,
                                         PromptLayout& layout);

}  // namespace transcribe::voxtral
