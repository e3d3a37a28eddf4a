/*
 * Converts between UTF-8 and code points, maps bytes to printable characters and back, and answers
 * category queries. Everything rests on two tables built on first use and kept for the life of the
 * process: a flat array of flags for code points below 0x10000 and the byte map with its inverse.
 * Higher code points are looked up by binary search in the sorted range table. Function-local
 * statics build each table once even when several threads ask first, and afterwards the tables are
 * only read.
 */
#include "speech/core/unicode.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace transcribe::unicode {
namespace {

struct CategoryRange {
  uint32_t start;
  uint16_t flags;
};

// Each entry holds from its start up to the start of the next, so the entries must stay sorted and
// the last one serves only as an end mark.
constexpr CategoryRange kCategoryRanges[] = {
#include "unicode_category_table.inc"
};

const std::unordered_set<uint32_t> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

const std::array<uint16_t, 0x10000>& bmp_flags() {
  static const auto* table = [] {
    auto* flags = new std::array<uint16_t, 0x10000>();
    const size_t n = std::size(kCategoryRanges);
    // The last entry has no successor to end its range, hence i + 1 < n.
    for (size_t i = 0; i + 1 < n && kCategoryRanges[i].start < 0x10000; ++i) {
      // A range that crosses 0x10000 is clipped here; category_flags finds its upper part by
      // search.
      const uint32_t end = std::min<uint32_t>(kCategoryRanges[i + 1].start, 0x10000);
      for (uint32_t cp = kCategoryRanges[i].start; cp < end; ++cp) (*flags)[cp] = kCategoryRanges[i].flags;
    }
    for (uint32_t cp : kWhiteSpace) {
      if (cp < 0x10000) (*flags)[cp] |= FLAG_WHITESPACE;
    }
    return flags;
  }();
  return *table;
}

struct ByteLevelMap {
  std::array<std::string, 256> text;
  std::array<uint32_t, 256> codepoint{};
  std::unordered_map<uint32_t, int> inverse;
};

const ByteLevelMap& byte_level_map() {
  static const ByteLevelMap* map = [] {
    auto* m = new ByteLevelMap();
    uint32_t next_extra = 0x100;
    for (int b = 0; b < 256; ++b) {
      // Printable bytes map to the code point of the same value, the other 68 to U+0100 onwards in
      // byte order. Space (0x20) has 32 such bytes before it and becomes U+0120; 0xAD is the last
      // and becomes U+0143. The order of the loop therefore fixes the mapping.
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      const uint32_t cp = printable ? static_cast<uint32_t>(b) : next_extra++;
      m->codepoint[b] = cp;
      m->text[b] = encode_utf8(cp);
      m->inverse.emplace(cp, b);
    }
    return m;
  }();
  return *map;
}

// The sequence length picks the message; 0 stands for a bad lead byte.
[[noreturn]] void malformed(int length) {
  static const char* const kMessages[] = {
      "transcribe::unicode: malformed UTF-8 lead byte", "transcribe::unicode: malformed UTF-8 lead byte",
      "transcribe::unicode: malformed UTF-8 (2-byte)", "transcribe::unicode: malformed UTF-8 (3-byte)",
      "transcribe::unicode: malformed UTF-8 (4-byte)"};
  throw std::invalid_argument(kMessages[length]);
}

}  // namespace

int utf8_seq_len(uint8_t byte) {
  static constexpr int kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLengths[byte >> 4];
}

std::string encode_utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    throw std::invalid_argument("transcribe::unicode: codepoint out of range");
  }
  return out;
}

// The offset moves only once the whole sequence has been accepted, so a throw leaves it where it
// was. An offset at or past the end makes at() throw std::out_of_range, which is not an
// invalid_argument.
uint32_t decode_utf8_at(const std::string& text, size_t& offset) {
  const auto lead = static_cast<uint8_t>(text.at(offset));
  int length = 0;
  uint32_t cp = 0;
  if (lead < 0x80) {
    ++offset;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    malformed(0);
  }
  // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
  for (int i = 1; i < length; ++i) {
    if (offset + i >= text.size()) malformed(length);
    const auto next = static_cast<uint8_t>(text[offset + i]);
    if ((next & 0xC0) != 0x80) malformed(length);
    cp = (cp << 6) | (next & 0x3F);
  }
  offset += length;
  return cp;
}

std::vector<uint32_t> decode_utf8(const std::string& text) {
  std::vector<uint32_t> out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for (size_t offset = 0; offset < text.size();) out.push_back(decode_utf8_at(text, offset));
  return out;
}

int byte_from_mapped_char(const std::string& s) {
  // Checked first because decoding an empty string would throw out_of_range, which the handler
  // below does not catch.
  if (s.empty()) return -1;
  size_t offset = 0;
  uint32_t cp = 0;
  try {
    cp = decode_utf8_at(s, offset);
  } catch (const std::invalid_argument&) {
    return -1;
  }
  // Bytes left over mean that s holds more than one character.
  if (offset != s.size()) return -1;
  const auto& inverse = byte_level_map().inverse;
  auto it = inverse.find(cp);
  return it == inverse.end() ? -1 : it->second;
}

const std::string& byte_to_mapped_char(uint8_t byte) {
  return byte_level_map().text[byte];
}

uint32_t byte_to_mapped_codepoint(uint8_t byte) {
  return byte_level_map().codepoint[byte];
}

uint16_t category_flags(uint32_t cp) {
  if (cp < 0x10000) return bmp_flags()[cp];
  if (cp > 0x10FFFF) return 0;
  const auto* end = std::end(kCategoryRanges);
  // upper_bound gives the first range starting after cp, so the one before it contains cp. This
  // needs a range starting at or below cp.
  const auto* it = std::upper_bound(std::begin(kCategoryRanges), end, cp,
                                    [](uint32_t value, const CategoryRange& r) { return value < r.start; });
  uint16_t flags = (it - 1)->flags;
  if (kWhiteSpace.count(cp) != 0) flags |= FLAG_WHITESPACE;
  return flags;
}

size_t category_table_size() {
  return std::size(kCategoryRanges);
}

}  // namespace transcribe::unicode
