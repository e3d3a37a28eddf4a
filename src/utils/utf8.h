#pragma once
// UTF-8 validity, for texts that arrive as raw bytes (command line, environment).

#include <string_view>

namespace parlen {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace parlen
