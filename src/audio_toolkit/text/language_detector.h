#pragma once
// Text language identification behind a small interface, so that callers can be tested with
// a detector that answers a chosen language and confidence.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlen::text {

struct DetectedLanguage {
  std::string iso639_3;
  double confidence = 0;  // 0..1
  // Only a confident answer is used; exactly 0.9 is not enough.
  bool is_reliable() const { return confidence > 0.9; }
};

class LanguageDetector {
 public:
  virtual ~LanguageDetector() = default;
  // The most likely language of `text`, restricted to `allow_list` (ISO 639-3 codes) when
  // one is given; nothing when no language can be told.
  virtual std::optional<DetectedLanguage> detect(
      std::string_view text, const std::optional<std::vector<std::string>>& allow_list) const = 0;
};

// The process-wide detector over CLD2; stateless and safe to call from any thread.
const LanguageDetector& default_language_detector();

}  // namespace parlen::text
