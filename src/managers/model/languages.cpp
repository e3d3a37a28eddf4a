/*
 * Maps and deduplicates in one pass: {"zh-Hans", "en", "zh-Hant"} gives {"zh", "en"}.
 */
#include "src/managers/model/languages.h"

#include <unordered_set>

namespace parlen {

std::vector<std::string> collect_string_set(const std::vector<std::string>& languages) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  out.reserve(languages.size());
  for (const auto& code : languages) {
    std::string normalised = (code == "zh-Hans" || code == "zh-Hant") ? std::string("zh") : code;
    // insert() copies the string, so it can still be moved afterwards.
    if (seen.insert(normalised).second) out.push_back(std::move(normalised));
  }
  return out;
}

}  // namespace parlen
