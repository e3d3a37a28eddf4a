/*
 * Checks UTF-8 encoding and decoding, the byte-to-codepoint map and the category table with fixed
 * values, round trips and full sweeps. Decoding is looser than encoding: some sequences decode to
 * values the encoder refuses or would write in fewer bytes.
 */
#include "speech/core/unicode.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace transcribe::unicode {
namespace {

// An empty result means that decoding succeeded, so a comparison with a message also fails if
// nothing is thrown.
std::string error_of(const std::string& text) {
  try {
    decode_utf8(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(UnicodeTest, SequenceLengths) {
  EXPECT_EQ(utf8_seq_len(0x41), 1);
  // A continuation byte still gets length 1, so a length is no proof of validity: decoding "\x80"
  // throws below.
  EXPECT_EQ(utf8_seq_len(0x80), 1);
  EXPECT_EQ(utf8_seq_len(0xC3), 2);
  EXPECT_EQ(utf8_seq_len(0xE2), 3);
  EXPECT_EQ(utf8_seq_len(0xF8), 4);
}

TEST(UnicodeTest, EncodeAndDecode) {
  // The values sit on both sides of the length changes, 0x7FF/0x800 and 0xFFFF/0x10000. The
  // surrogate 0xD800 round-trips too.
  for (uint32_t cp : {0x41u, 0x7FFu, 0x800u, 0xD800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    EXPECT_EQ(decode_utf8(encode_utf8(cp)), std::vector<uint32_t>{cp});
  }
  EXPECT_THROW(encode_utf8(0x110000), std::invalid_argument);
  EXPECT_EQ(error_of("\xC3\x28"), "transcribe::unicode: malformed UTF-8 (2-byte)");
  EXPECT_EQ(error_of("\xE2\x96"), "transcribe::unicode: malformed UTF-8 (3-byte)");
  EXPECT_EQ(error_of("\xF0\x9F\x98"), "transcribe::unicode: malformed UTF-8 (4-byte)");
  EXPECT_EQ(error_of("\x80"), "transcribe::unicode: malformed UTF-8 lead byte");
  EXPECT_EQ(error_of("\xF8\x80"), "transcribe::unicode: malformed UTF-8 lead byte");
  // 0xF4 0x90 gives 0x100000 + 0x10000 = 0x110000, which encode_utf8 refuses.
  EXPECT_EQ(decode_utf8("\xF4\x90\x80\x80"), std::vector<uint32_t>{0x110000});
  EXPECT_EQ(decode_utf8("\xC0\x80"), std::vector<uint32_t>{0});  // overlong accepted
}

TEST(UnicodeTest, ByteLevelMap) {
  EXPECT_EQ(byte_to_mapped_codepoint(' '), 0x120u);
  EXPECT_EQ(byte_to_mapped_codepoint('\n'), 0x10Au);
  // 33 bytes (0x00-0x20) and 34 (0x7F-0xA0) are remapped before 0xAD, hence 0x100 + 67 = 0x143.
  EXPECT_EQ(byte_to_mapped_codepoint(0xAD), 0x143u);
  EXPECT_EQ(byte_to_mapped_codepoint('A'), 0x41u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(byte_from_mapped_char(byte_to_mapped_char(b)), b);
  EXPECT_EQ(byte_from_mapped_char(""), -1);
  EXPECT_EQ(byte_from_mapped_char("ab"), -1);
  EXPECT_EQ(byte_from_mapped_char("\xC3"), -1);
  EXPECT_EQ(byte_from_mapped_char("\xD0\xB6"), -1);
}

TEST(UnicodeTest, CategoryTableIsUnicode151) {
  EXPECT_EQ(category_table_size(), 2273u);
  struct Case {
    uint32_t cp;
    uint16_t flags;
  };
  for (const Case& c :
       {Case{'a', FLAG_LETTER}, Case{'7', FLAG_NUMBER}, Case{' ', FLAG_SEPARATOR | FLAG_WHITESPACE},
        Case{'\n', FLAG_OTHER | FLAG_WHITESPACE}, Case{',', FLAG_PUNCTUATION}, Case{'+', FLAG_SYMBOL},
        Case{0x0301, FLAG_MARK}, Case{0x0378, FLAG_UNASSIGNED},
        Case{0x3000, FLAG_SEPARATOR | FLAG_WHITESPACE}, Case{0x85, FLAG_OTHER | FLAG_WHITESPACE},
        Case{0x2FFC, FLAG_SYMBOL}, Case{0x31EF, FLAG_SYMBOL}, Case{0x2EBF0, FLAG_LETTER},
        Case{0x2EE5D, FLAG_LETTER}, Case{0x2EE5E, FLAG_UNASSIGNED}, Case{0x1F600, FLAG_SYMBOL},
        Case{0x10FFFF, FLAG_UNASSIGNED}, Case{0xE000, FLAG_OTHER}, Case{0x110000, 0}}) {
    // The whole mask is compared, so a surplus flag fails as well.
    EXPECT_EQ(category_flags(c.cp), c.flags) << std::hex << c.cp;
  }
  int whitespace = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) whitespace += (category_flags(cp) & FLAG_WHITESPACE) != 0;
  EXPECT_EQ(whitespace, 25);
}

}  // namespace
}  // namespace transcribe::unicode
