#pragma once
// Where the language of one transcription run came from. The transcription manager sets it
// for each run; transcript cleaning reads it to pick the language-specific filler words.

#include <string>

namespace parlen::text {

struct LanguageSource {
  enum class Kind {
    UserSelected,         // the engine ran with the language the user selected
    ModelConstrained,     // a language that was not the user's explicit choice, or the model's only one
    ModelDetected,        // the engine detected the language itself
    TextDetected,         // detected from the transcript text
    TranslatedToEnglish,  // the engine translated the speech into English
    Unknown,
  };
  Kind kind = Kind::Unknown;
  std::string code;  // only for the first four kinds, e.g. "en", "de", "zh-Hans"

  static LanguageSource user_selected(std::string c) { return {Kind::UserSelected, std::move(c)}; }
  static LanguageSource model_constrained(std::string c) { return {Kind::ModelConstrained, std::move(c)}; }
  static LanguageSource model_detected(std::string c) { return {Kind::ModelDetected, std::move(c)}; }
  static LanguageSource text_detected(std::string c) { return {Kind::TextDetected, std::move(c)}; }
  static LanguageSource translated_to_english() { return {Kind::TranslatedToEnglish, {}}; }
  static LanguageSource unknown() { return {Kind::Unknown, {}}; }
};

}  // namespace parlen::text
