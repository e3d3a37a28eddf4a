#pragma once
// UTF-8 text helpers of the decoders: Unicode white space, validation, and the lossy
// conversion that turns decoded bytes into text.

#include <string>
#include <string_view>

namespace parlen::onnx {

bool is_unicode_space(char32_t c);
bool is_valid_utf8(std::string_view bytes);
// Each maximal invalid sequence becomes one U+FFFD, as decoders of untrusted bytes do.
std::string utf8_lossy(std::string_view bytes);
// Unicode white space removed at both ends (invalid bytes are never white space).
std::string trim_unicode(std::string_view text);
std::string_view trim_unicode_end(std::string_view text);

}  // namespace parlen::onnx
