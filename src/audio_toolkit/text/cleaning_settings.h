#pragma once
// The settings values that transcript cleaning reads, taken from the settings record loaded
// for one transcription.

#include <optional>
#include <string>
#include <vector>

namespace parlen::text {

struct CleaningSettings {
  std::vector<std::string> custom_words;
  double word_correction_threshold = 0.18;
  bool filler_word_removal_enabled = true;
  // When set, even to an empty list, it replaces the built-in and language filler lists.
  std::optional<std::vector<std::string>> custom_filler_words;
};

}  // namespace parlen::text
