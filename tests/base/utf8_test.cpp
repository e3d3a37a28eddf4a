/*
 * Runs two tables of strings through the UTF-8 helpers. The first feeds each row to both the
 * validity check and the lossy decoder, so that the two must agree on what is well formed. The
 * second does the same for trimming at both ends and at the end alone. Each row carries a label,
 * which a scoped trace prints when one of its checks fails.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace parlen {
namespace {

// Must stay above kCases: both are initialised at run time in order of definition, and the rows
// there join this string to others.
const std::string kFffd = "\xEF\xBF\xBD";

struct Case {
  const char* what;
  // A std::string rather than a pointer, so that a row can hold a NUL: "a\0b" is built with the
  // explicit length 3, as the bare literal would end after the "a".
  std::string bytes;
  std::string lossy;  // what the lossy decoding gives; equal to bytes exactly when they are valid
};

// The ill-formed cases follow the Unicode standard's examples of maximal subparts.
const Case kCases[] = {
    {"empty", "", ""},
    {"ASCII", "plain text", "plain text"},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"highest code point U+10FFFF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"last before surrogates U+D7FF", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"first after surrogates U+E000", "\xEE\x80\x80", "\xEE\x80\x80"},
    {"lone continuation byte", "a\x80z", "a" + kFffd + "z"},
    {"two continuation bytes", "\x80\xBF", kFffd + kFffd},
    {"lead bytes that never start a sequence", "\xC0\xC1\xF5\xFF", kFffd + kFffd + kFffd + kFffd},
    {"overlong two bytes for '/'", "\xC0\xAF", kFffd + kFffd},
    {"overlong three bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
    {"overlong four bytes", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd},
    {"surrogate U+D800", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"surrogate U+DFFF", "\xED\xBF\xBF", kFffd + kFffd + kFffd},
    {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"truncated two bytes at the end", "a\xC3", "a" + kFffd},
    {"truncated three bytes at the end", "a\xE2\x82", "a" + kFffd},
    {"truncated four bytes at the end", "a\xF0\x9F\x98", "a" + kFffd},
    {"truncated sequence before ASCII", "\xE2\x82z", kFffd + "z"},
    {"truncated sequence before another lead", "\xF0\x9F\xC3\xA9", kFffd + "\xC3\xA9"},
    {"Unicode's example of maximal subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
    {"NUL is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
};

TEST(Utf8, ChecksAndDecodesLossily) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.lossy == c.bytes);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

struct TrimCase {
  const char* what;
  std::string text;
  std::string trimmed;
};

const TrimCase kTrimCases[] = {
    {"nothing to trim", "x y", "x y"},
    {"ASCII white space", " \t\r\n\v\fx y\n", "x y"},
    {"wide spaces at both ends", "\u3000\u00a0x\u2009y\u2028\u202f\u205f\u1680\u0085", "x\u2009y"},
    {"only white space", "\u2000 \u200a", ""},
    {"empty", "", ""},
    {"zero-width space is not white space", "\u200bx\u200b", "\u200bx\u200b"},
    {"ill-formed bytes are kept and never white space", "\xC2 x \xE3\x80", "\xC2 x \xE3\x80"},
    {"an overlong space is not a space", "\xC0\xA0x", "\xC0\xA0x"},
};

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  for (const TrimCase& c : kTrimCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trim_unicode(c.text), c.trimmed);
    // Trimming the end must leave the front alone, so the result is a prefix of the input even in
    // rows that begin with white space.
    EXPECT_TRUE(c.text.starts_with(trim_unicode_end(c.text)));
  }
  // The ASCII space goes together with the U+3000 after it, while the two leading spaces stay.
  EXPECT_EQ(trim_unicode_end("  x \u3000"), "  x");
}

}  // namespace
}  // namespace parlen
