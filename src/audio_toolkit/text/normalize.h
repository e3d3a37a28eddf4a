#pragma once

#include <string>
#include <string_view>

namespace parlen::text {

// Collapses stuttered repetitions (three or more equal purely alphabetic words, compared
// lowercased, keep only the first) and leaves one line of words separated by single
// spaces, trimmed at both ends.
std::string normalize_transcript(std::string_view text);

}  // namespace parlen::text
