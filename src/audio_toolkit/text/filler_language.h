#pragma once
// The transcript's language as far as the filler lists need it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/audio_toolkit/text/cleaning_settings.h"
#include "src/audio_toolkit/text/language_detector.h"
#include "src/audio_toolkit/text/language_source.h"

namespace parlen::text {

// The language code for the filler lists. Only an unknown source, with the built-in lists in
// force, runs text detection.
std::optional<std::string> resolve_filler_language(
    const LanguageSource& language, std::string_view text, const CleaningSettings& settings,
    const std::vector<std::string>& model_languages,
    const LanguageDetector& detector = default_language_detector());

// The text's language as an ISO 639-1 code ("zh" for Mandarin), detected among the model's
// languages (all covered languages when the model declares none); only a reliable answer counts.
std::optional<std::string> detect_text_language(
    std::string_view text, const std::vector<std::string>& model_languages,
    const LanguageDetector& detector = default_language_detector());

// The detector's allow-list (ISO 639-3 codes, in order) for the model's language codes.
std::vector<std::string> detector_allow_list(const std::vector<std::string>& model_languages);

}  // namespace parlen::text
