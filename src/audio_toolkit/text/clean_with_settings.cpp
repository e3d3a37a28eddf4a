/*
 * Adapts AppSettings to the cleaning pass: the four values it needs go into a CleaningSettings,
 * and the overload taking that type does the work with its default detector.
 */
#include "src/audio_toolkit/text/clean_with_settings.h"

namespace parlen::text {

CleaningSettings cleaning_settings_from(const AppSettings& settings) {
  // Initialized by position, so the order here must follow the member order of CleaningSettings.
  return CleaningSettings{settings.custom_words, settings.word_correction_threshold,
                          settings.filler_word_removal_enabled, settings.custom_filler_words};
}

std::string clean_transcript_text(std::string text, const AppSettings& settings, bool custom_words_in_prompt,
                                  const LanguageSource& language,
                                  const std::vector<std::string>& model_languages) {
  return clean_transcript_text(std::move(text), cleaning_settings_from(settings), custom_words_in_prompt,
                               language, model_languages);
}

}  // namespace parlen::text
