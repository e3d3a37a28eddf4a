#pragma once
// The one cleaning pass every transcript goes through before it is logged, stored, rewritten
// or pasted: custom-word correction, filler removal for the transcript's language, then the
// collapse of stuttered repetitions and whitespace. It never fails.

#include <string>
#include <vector>

#include "src/audio_toolkit/text/cleaning_settings.h"
#include "src/audio_toolkit/text/language_detector.h"
#include "src/audio_toolkit/text/language_source.h"

namespace parlen::text {

// `custom_words_in_prompt`: the engine already received the custom words as its prompt, so
// correction is skipped. `model_languages`: the loaded model's language codes (may be empty).
std::string clean_transcript_text(std::string text, const CleaningSettings& settings,
                                  bool custom_words_in_prompt, const LanguageSource& language,
                                  const std::vector<std::string>& model_languages,
                                  const LanguageDetector& detector = default_language_detector());

}  // namespace parlen::text
