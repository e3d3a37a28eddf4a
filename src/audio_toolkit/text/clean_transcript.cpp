/*
 * Runs the cleaning steps in a fixed order, each on the text that the step before it left. The
 * filler language is resolved between word correction and filler removal, because it is judged on
 * the corrected text and needed by the removal.
 */
#include "src/audio_toolkit/text/clean_transcript.h"

#include "src/audio_toolkit/text/custom_words.h"
#include "src/audio_toolkit/text/filler_language.h"
#include "src/audio_toolkit/text/fillers.h"
#include "src/audio_toolkit/text/normalize.h"

namespace parlen::text {

std::string clean_transcript_text(std::string text, const CleaningSettings& settings,
                                  bool custom_words_in_prompt, const LanguageSource& language,
                                  const std::vector<std::string>& model_languages,
                                  const LanguageDetector& detector) {
  if (!settings.custom_words.empty() && !custom_words_in_prompt)
    text = apply_custom_words(text, settings.custom_words, settings.word_correction_threshold);
  // May be nullopt, which is handed on to remove_filler_words as it is.
  const std::optional<std::string> filler_language =
      resolve_filler_language(language, text, settings, model_languages, detector);
  if (settings.filler_word_removal_enabled)
    text = remove_filler_words(text, settings.custom_filler_words, filler_language);
  return normalize_transcript(text);
}

}  // namespace parlen::text
