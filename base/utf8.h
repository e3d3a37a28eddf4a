#pragma once
// UTF-8 checking and lossy decoding, for bytes that other programs wrote (file names, the
// environment, the command line, C strings across a library boundary). Well-formed means
// what the Unicode standard means: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <string>
#include <string_view>

namespace parlen {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text: well-formed sequences are kept, each maximal ill-formed subpart
// (the longest start of a sequence that could still have become well-formed, at least one
// byte) becomes one U+FFFD, as the Unicode standard recommends and browsers do.
std::string utf8_lossy(std::string_view bytes);

// Unicode's White_Space property (the same set as ICU's u_isUWhiteSpace).
bool is_unicode_space(char32_t code_point);

// The text without Unicode white space at its ends. Ill-formed bytes are never white space,
// and the rest of the text is kept byte for byte.
std::string trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

}  // namespace parlen
