#pragma once
// Language lists as models report them: the two Chinese script tags collapse into "zh"
// because the engines and the front-end know a single Chinese entry.

#include <string>
#include <vector>

namespace parlen {

// Each "zh-Hans" and "zh-Hant" becomes "zh"; later repetitions of a code are dropped and
// the order of first occurrence is kept.
std::vector<std::string> collect_string_set(const std::vector<std::string>& languages);

}  // namespace parlen
