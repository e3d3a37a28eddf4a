#include "base/utf8.h"

#include <cstdint>

namespace parlen {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// One sequence read from the front of the remaining bytes: `length` bytes, well-formed or
// not (an ill-formed one is its maximal subpart).
struct Sequence {
  size_t length;
  bool well_formed;
};

Sequence next_sequence(std::string_view bytes, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[at + k]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {1, true};
  size_t length = 0;
  // The second byte's range is narrower after some leads: that is what excludes overlong
  // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  uint8_t second_min = 0x80;
  uint8_t second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;
    if (lead == 0xED) second_max = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;
    if (lead == 0xF4) second_max = 0x8F;
  } else {
    return {1, false};
  }
  size_t k = 1;
  for (; k < length && at + k < bytes.size(); ++k) {
    const uint8_t min = k == 1 ? second_min : 0x80;
    const uint8_t max = k == 1 ? second_max : 0xBF;
    if (byte(k) < min || byte(k) > max) break;
  }
  return {k, k == length};
}

// The code point of a well-formed sequence.
char32_t decode(std::string_view bytes, size_t at, size_t length) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[at + k]); };
  if (length == 1) return byte(0);
  char32_t code = byte(0) & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) code = (code << 6) | (byte(k) & 0x3F);
  return code;
}

bool space_at(std::string_view bytes, size_t at, size_t& length) {
  const Sequence sequence = next_sequence(bytes, at);
  length = sequence.length;
  return sequence.well_formed && is_unicode_space(decode(bytes, at, sequence.length));
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const Sequence sequence = next_sequence(bytes, at);
    if (!sequence.well_formed) return false;
    at += sequence.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const Sequence sequence = next_sequence(bytes, at);
    if (sequence.well_formed) {
      text.append(bytes.substr(at, sequence.length));
    } else {
      text.append(kReplacementCharacter);
    }
    at += sequence.length;
  }
  return text;
}

bool is_unicode_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_end(std::string_view text) {
  size_t end = 0;  // one past the last character that is not white space
  for (size_t at = 0; at < text.size();) {
    size_t length = 0;
    const bool space = space_at(text, at, length);
    at += length;
    if (!space) end = at;
  }
  return text.substr(0, end);
}

std::string trim_unicode(std::string_view text) {
  size_t begin = 0;
  for (size_t length = 0; begin < text.size() && space_at(text, begin, length);) begin += length;
  return std::string(trim_unicode_end(text.substr(begin)));
}

}  // namespace parlen
