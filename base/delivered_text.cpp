/*
 * Repairs the input into well-formed UTF-8, then walks it one sequence at a time and copies those
 * whose code point is not withheld. The repair has to come first, because the length and decoding
 * helpers trust the lead byte and check nothing themselves.
 */
#include "base/delivered_text.h"

#include <cstdint>

#include "base/utf8.h"

namespace parlen {
namespace {

// The length of the well-formed sequence whose lead byte is `lead`.
size_t sequence_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t code_point(std::string_view bytes) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  if (bytes.size() == 1) return byte(0);
  // The mask keeps the lead byte's payload bits: for E2 80 AE it is 0x0F, leaving 0x02, and two
  // six-bit shifts give 0x202E.
  char32_t code = byte(0) & (0x7F >> bytes.size());
  for (size_t k = 1; k < bytes.size(); ++k) code = (code << 6) | (byte(k) & 0x3F);
  return code;
}

bool is_withheld(char32_t c) {
  if (c == '\t' || c == '\n') return false;
  if (c < 0x20 || c == 0x7F) return true;
  if (c >= 0x80 && c <= 0x9F) return true;
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string deliverable_text(std::string_view text) {
  const std::string whole = utf8_lossy(text);
  const std::string_view bytes(whole);
  std::string kept;
  kept.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const std::string_view sequence = bytes.substr(at, sequence_length(static_cast<uint8_t>(bytes[at])));
    if (!is_withheld(code_point(sequence))) kept.append(sequence);
    at += sequence.size();
  }
  return kept;
}

}  // namespace parlen
