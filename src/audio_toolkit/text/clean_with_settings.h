#pragma once
// Transcript cleaning driven by the settings record loaded for the transcription.

#include <string>
#include <vector>

#include "src/audio_toolkit/text/clean_transcript.h"
#include "src/settings/settings_types.h"

namespace parlen::text {

CleaningSettings cleaning_settings_from(const AppSettings& settings);

std::string clean_transcript_text(std::string text, const AppSettings& settings, bool custom_words_in_prompt,
                                  const LanguageSource& language,
                                  const std::vector<std::string>& model_languages);

}  // namespace parlen::text
