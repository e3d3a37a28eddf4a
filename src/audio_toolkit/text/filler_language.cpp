/*
 * Settles which language code picks the language-specific fillers for a transcript. A source that
 * already carries a language answers at once; an unknown one leads to detection on the text, and
 * only while the built-in lists are in force. Detection turns the model's codes into a
 * three-letter allow-list, asks the detector, and turns a reliable answer back into a two-letter
 * code. Nothing is remembered between calls, and an undecided language ends as nullopt.
 */
#include "src/audio_toolkit/text/filler_language.h"

#include <algorithm>

#include "src/audio_toolkit/text/iso639.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/utils/log.h"

namespace parlen::text {

namespace {

constexpr std::string_view kLogTarget = "parlen_app_lib::managers::transcription";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::vector<std::string> detector_allow_list(const std::vector<std::string>& model_languages) {
  std::vector<std::string> allow;
  for (const std::string& raw : model_languages) {
    std::string_view code = trim_white_space(raw);
    // Without a separator find_first_of gives npos and substr keeps the whole code: "zh-Hans"
    // becomes "zh", "en" stays "en".
    code = code.substr(0, code.find_first_of("-_"));
    const std::string base = ascii_lower(code);
    std::optional<std::string_view> iso3;
    // The table row for cmn has no two-letter code, so a lookup of "zh" would find nothing.
    // detect_text_language maps the pair back by hand.
    if (base == "zh") {
      iso3 = "cmn";
    } else if (base.size() == 2) {
      iso3 = covered_from_iso639_1(base);
    } else if (base.size() == 3) {
      iso3 = covered_from_iso639_3(base);
    }
    // Uncovered codes drop out; duplicates stay, so "zh-Hans" and "zh-Hant" give "cmn" twice.
    if (iso3) allow.emplace_back(*iso3);
  }
  return allow;
}

std::optional<std::string> detect_text_language(std::string_view text,
                                                const std::vector<std::string>& model_languages,
                                                const LanguageDetector& detector) {
  std::optional<std::vector<std::string>> allow;
  if (!model_languages.empty()) {
    allow = detector_allow_list(model_languages);
    // The model declared languages but none is covered. Leaving `allow` unset instead would lift
    // the restriction and admit languages the model does not have.
    if (allow->empty()) return std::nullopt;
  }
  const std::optional<DetectedLanguage> detected = detector.detect(text, allow);
  if (!detected || !detected->is_reliable()) return std::nullopt;
  std::optional<std::string> code;
  if (detected->iso639_3 == "cmn") {
    code = "zh";
  } else if (std::optional<std::string_view> two = iso639_1_of(detected->iso639_3)) {
    code = std::string(*two);
  }
  if (code) LOG_DEBUG(kLogTarget, "Text-based language detection resolved '{}'", *code);
  return code;
}

std::optional<std::string> resolve_filler_language(const LanguageSource& language, std::string_view text,
                                                   const CleaningSettings& settings,
                                                   const std::vector<std::string>& model_languages,
                                                   const LanguageDetector& detector) {
  switch (language.kind) {
    case LanguageSource::Kind::UserSelected:
    case LanguageSource::Kind::ModelConstrained:
    case LanguageSource::Kind::ModelDetected:
    case LanguageSource::Kind::TextDetected:
      // Returned with any region or script suffix; filler_words_for cuts it off.
      return language.code;
    case LanguageSource::Kind::TranslatedToEnglish:
      return std::string("en");
    case LanguageSource::Kind::Unknown:
      break;
  }
  // Language fillers apply only with the built-in lists, so only then is detection worth it.
  if (!settings.filler_word_removal_enabled || settings.custom_filler_words) return std::nullopt;
  return detect_text_language(text, model_languages, detector);
}

}  // namespace parlen::text
