// UTF-8 helpers, the GPT-2 byte-level character map and the code point category table
// shared by tokenizer decoding and encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::unicode {

// Category flags: exactly one of the eight category bits per code point up to U+10FFFF,
// plus FLAG_WHITESPACE for the White_Space property.
enum : uint16_t {
  FLAG_UNASSIGNED = 0x001,
  FLAG_NUMBER = 0x002,
  FLAG_LETTER = 0x004,
  FLAG_SEPARATOR = 0x008,
  FLAG_MARK = 0x010,
  FLAG_PUNCTUATION = 0x020,
  FLAG_SYMBOL = 0x040,
  FLAG_OTHER = 0x080,
  FLAG_WHITESPACE = 0x100,
};

// Length of the sequence a byte starts, from its high four bits (continuation bytes count 1).
int utf8_seq_len(uint8_t byte);

// Throws std::invalid_argument above U+10FFFF. Surrogates are encoded like other values.
std::string encode_utf8(uint32_t cp);

// Decodes the code point at offset and moves offset past it; throws std::invalid_argument
// on malformed input. Overlong forms, surrogates and values up to 0x1FFFFF are accepted.
uint32_t decode_utf8_at(const std::string& text, size_t& offset);
std::vector<uint32_t> decode_utf8(const std::string& text);

// The byte whose byte-level character is s, or -1.
int byte_from_mapped_char(const std::string& s);
// The byte-level character of a byte, as UTF-8 text and as a code point.
const std::string& byte_to_mapped_char(uint8_t byte);
uint32_t byte_to_mapped_codepoint(uint8_t byte);

uint16_t category_flags(uint32_t cp);
// Number of range entries of the built-in category table (the closing U+110000 included).
size_t category_table_size();

}  // namespace transcribe::unicode
