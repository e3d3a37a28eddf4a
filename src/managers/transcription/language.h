#pragma once
// Bridging the user's language choice and what a model accepts, and recording afterwards
// where the language of a finished transcript came from. Pure functions, no state.

#include <optional>
#include <string>
#include <vector>

#include "src/audio_toolkit/text/language_source.h"

namespace parlen {

// Where the language of a finished transcript comes from; transcript cleaning reads it.
using OutputLanguageEvidence = text::LanguageSource;

// The variant name, with the quoted code in parentheses for the kinds that carry one:
// ModelDetected("fr").
std::string evidence_debug_text(const OutputLanguageEvidence& evidence);

// The selected language adapted to the model's language list ("auto" or one of its codes;
// zh-Hans and zh-Hant stay as they are when the model knows Chinese).
std::string resolve_language_intent(const std::string& selected,
                                    const std::vector<std::string>& model_languages, bool supports_detection);

struct LanguageCode {
  std::optional<std::string> language;         // none: the model decides
  std::optional<std::string> target_language;  // only ever "en"
  bool translate = false;

  bool operator==(const LanguageCode&) const = default;
};

// The language and translation arguments of one speech-library run.
LanguageCode resolve_language_code(bool translate_requested, const std::string& intent,
                                   const std::vector<std::string>& model_languages, bool model_can_translate);

// Where the language of a finished run came from. The caller refines Unknown with the
// language the engine reports, when it reports one.
OutputLanguageEvidence derive_output_language_evidence(const std::string& selected,
                                                       const std::optional<std::string>& handed,
                                                       const std::vector<std::string>& model_languages,
                                                       bool translated);

}  // namespace parlen
