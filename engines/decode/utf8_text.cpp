/*
 * Recognises UTF-8 sequences and builds validation, lossy repair and white-space trimming on that
 * one test. sequence_at reads forwards from a given byte, and previous_start uses it to find the
 * character that ends at a given position. Invalid bytes make validation fail, are replaced by the
 * repair, and stop trimming at either end.
 */
#include "engines/decode/utf8_text.h"

#include <cstdint>

namespace parlen::onnx {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at bytes[i], or 0 when none starts there; `valid_prefix`
// tells how many bytes form the longest prefix of a valid sequence (for the lossy form).
size_t sequence_at(std::string_view bytes, size_t i, char32_t& code, size_t& valid_prefix) {
  const auto b0 = static_cast<uint8_t>(bytes[i]);
  valid_prefix = 0;
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so two-byte sequences start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise allow
    // overlong forms, ED the surrogates, and F4 values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4.
  code = b0 & (0x7F >> len);
  valid_prefix = 1;
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= bytes.size()) return 0;
    const auto b = static_cast<uint8_t>(bytes[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    code = (code << 6) | (b & 0x3F);
    valid_prefix = k + 1;
  }
  return len;
}

// Decodes the code point that ends just before `end`; returns its start, or end - 1 for a
// byte that is no valid sequence's last byte.
size_t previous_start(std::string_view text, size_t end, char32_t& code) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    size_t prefix = 0;
    if (sequence_at(text, end - len, code, prefix) == len) return end - len;
  }
  code = 0xFFFD;
  return end - 1;
}

}  // namespace

// Zero-width characters such as U+200B are not included.
bool is_unicode_space(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t code;
    size_t prefix;
    const size_t len = sequence_at(bytes, i, code, prefix);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t code;
    size_t prefix;
    const size_t len = sequence_at(bytes, i, code, prefix);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      // Skips the whole broken prefix, so E2 82 at the end gives one U+FFFD. With no prefix it
      // still advances one byte, or the loop would never end.
      i += prefix ? prefix : 1;
    }
  }
  return out;
}

// The result is a view into the caller's bytes, valid only as long as they are.
std::string_view trim_unicode_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    char32_t code;
    const size_t start = previous_start(text, end, code);
    if (!is_unicode_space(code)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t code;
    size_t prefix;
    const size_t len = sequence_at(text, begin, code, prefix);
    if (!len || !is_unicode_space(code)) break;
    begin += len;
  }
  return std::string(trim_unicode_end(text.substr(begin)));
}

}  // namespace parlen::onnx
