/*
 * Wraps ICU for UTF-8 text: one decoding step, on which the splitting and trimming loops are
 * built, property tests on code points, and case mappings that go through UTF-16. Splitting and
 * trimming return views into the caller's text, which must outlive them. Offsets pass through
 * int32_t, so a text must stay below 2 GiB.
 */
#include "src/audio_toolkit/text/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace parlen::text {

// `i` must be less than s.size(), since the macro reads a byte before checking the length; the
// loops here test that first.
UChar32 next_code_point(std::string_view s, size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT_OR_FFFD(s.data(), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c;
}

void append_code_point(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
  // Surrogates and values above 0x10FFFF have no UTF-8 form; the bytes of U+FFFD are written
  // instead.
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<size_t>(len));
}

bool is_white_space(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}
bool is_alphabetic(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

bool is_numeric(UChar32 c) {
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(UChar32 c) {
  return is_alphabetic(c) || is_numeric(c);
}
bool is_uppercase(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_UPPERCASE);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  // npos means that no word is open; otherwise this is the byte offset where the current word
  // began.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    const size_t at = i;
    const UChar32 c = next_code_point(s, i);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string_view trim_white_space(std::string_view s) {
  // s.size() stands for "nothing found yet", as a real offset is always smaller.
  size_t first = s.size();
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    if (!is_white_space(next_code_point(s, i))) {
      if (first == s.size()) first = at;
      // Moves behind each non-space character, so inner spaces are kept and trailing ones stay
      // outside.
      end = i;
    }
  }
  return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

namespace {
std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}
icu::UnicodeString from_utf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}
}  // namespace

// Maps the string as a whole because context counts: a capital sigma at the end of a word becomes
// the final form. The root locale keeps the result independent of the system language.
std::string to_lower(std::string_view s) {
  return to_utf8(from_utf8(s).toLower(icu::Locale::getRoot()));
}
std::string to_upper(std::string_view s) {
  return to_utf8(from_utf8(s).toUpper(icu::Locale::getRoot()));
}
std::string lower_char(UChar32 c) {
  return to_utf8(icu::UnicodeString(c).toLower(icu::Locale::getRoot()));
}
// The result can be longer than one character: "ß" gives "SS".
std::string upper_char(UChar32 c) {
  return to_utf8(icu::UnicodeString(c).toUpper(icu::Locale::getRoot()));
}

}  // namespace parlen::text
