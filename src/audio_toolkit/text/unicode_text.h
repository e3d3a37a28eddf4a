#pragma once
// Unicode helpers for transcript text held as UTF-8. Character classes and case mappings
// come from ICU so that they follow the Unicode properties (White_Space, Alphabetic,
// Uppercase, full case mappings) rather than the C locale.

#include <unicode/umachine.h>

#include <string>
#include <string_view>
#include <vector>

namespace parlen::text {

// Decodes the code point at byte offset `i` and advances `i`; an invalid sequence reads as U+FFFD.
UChar32 next_code_point(std::string_view s, size_t& i);
void append_code_point(std::string& out, UChar32 c);

bool is_white_space(UChar32 c);   // White_Space property
bool is_alphabetic(UChar32 c);    // Alphabetic property
bool is_numeric(UChar32 c);       // general category Nd, Nl or No
bool is_alphanumeric(UChar32 c);  // alphabetic or numeric
bool is_uppercase(UChar32 c);     // Uppercase property

// Words: maximal runs of non-White_Space characters, in order.
std::vector<std::string_view> split_whitespace(std::string_view s);
// The text without White_Space at either end.
std::string_view trim_white_space(std::string_view s);

// Full (multi-character, context-sensitive) case mappings of the root locale.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Full mappings of one character on its own.
std::string lower_char(UChar32 c);
std::string upper_char(UChar32 c);

}  // namespace parlen::text
