#pragma once
// Text helpers for names that come from files other programs wrote: Unicode-aware trimming,
// splitting and capitalising (invalid UTF-8 reads as U+FFFD, as base/utf8.h decodes it).

#include <string>
#include <string_view>
#include <vector>

namespace parlen {

// Removes leading and trailing Unicode white space (the White_Space property).
std::string trim_unicode_whitespace(std::string_view text);

// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// Replaces the first character by its full Unicode upper-case mapping (which can be longer).
std::string capitalize_first(std::string_view word);

}  // namespace parlen
