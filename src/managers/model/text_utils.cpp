/*
 * Decodes UTF-8 one code point at a time to trim, split and capitalise text. Each public function
 * first makes a repaired copy with utf8_lossy, and all byte offsets refer to that copy, not to the
 * caller's text.
 */
#include "src/managers/model/text_utils.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "base/utf8.h"

namespace parlen {

namespace {

// Moves i past the character it returns. The caller must make sure that i is below the size.
UChar32 decode_at(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t index = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), index, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(index);
  return c;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string_view s = valid;
  size_t begin = 0;
  size_t end = s.size();
  size_t i = 0;
  bool seen_content = false;
  while (i < s.size()) {
    const UChar32 c = decode_at(s, i);
    if (u_isUWhiteSpace(c)) {
      // begin follows the leading white space and stops at the first content, while end moves
      // after each content character. For two spaces, "ab" and one space, begin is 2 and end is 4.
      if (!seen_content) begin = i;
    } else {
      seen_content = true;
      end = i;
    }
  }
  if (!seen_content) return {};
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::string_view s = valid;
  std::vector<std::string> words;
  std::string current;
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    const UChar32 c = decode_at(s, i);
    if (u_isUWhiteSpace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has no specified content, so it is cleared before the next word.
      current.clear();
    } else {
      current.append(s.substr(start, i - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string capitalize_first(std::string_view word) {
  if (word.empty()) return {};
  const std::string valid = utf8_lossy(word);
  std::string_view s = valid;
  size_t i = 0;
  const UChar32 first = decode_at(s, i);

  // A character above U+FFFF takes two UTF-16 units.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, first);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t upper_len = u_strToUpper(upper, 8, src, src_len, "", &status);
  std::string out;
  // If the mapping fails, the character is kept as it was. When it works the result may be longer:
  // "ßa" becomes "SSa".
  if (U_FAILURE(status) || upper_len > 8) {
    out.append(s.substr(0, i));
  } else {
    char buffer[32];
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(buffer, sizeof buffer, &written, upper, upper_len, &status);
    if (U_FAILURE(status)) {
      out.append(s.substr(0, i));
    } else {
      out.append(buffer, static_cast<size_t>(written));
    }
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace parlen
