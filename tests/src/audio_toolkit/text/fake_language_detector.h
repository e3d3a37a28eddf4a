/*
 * Stands in for a real detector so that tests can fix the answer and see whether and how detection
 * was asked for.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/audio_toolkit/text/language_detector.h"

namespace parlen::text {

// Answers a chosen language and confidence, and remembers what it was asked.
class FakeLanguageDetector : public LanguageDetector {
 public:
  std::optional<DetectedLanguage> answer;
  // Mutable because detect is const yet has to record the call.
  mutable int calls = 0;
  mutable std::optional<std::vector<std::string>> last_allow_list;

  std::optional<DetectedLanguage> detect(
      std::string_view, const std::optional<std::vector<std::string>>& allow_list) const override {
    ++calls;
    last_allow_list = allow_list;
    if (!answer) return std::nullopt;
    // An answer outside the allow-list counts as none, whatever its confidence.
    if (allow_list &&
        std::find(allow_list->begin(), allow_list->end(), answer->iso639_3) == allow_list->end())
      return std::nullopt;
    return answer;
  }
};

}  // namespace parlen::text
