/*
 * Checks normalize_transcript against a table of inputs, covering repeated words, whitespace and
 * Unicode case.
 */
#include "src/audio_toolkit/text/normalize.h"

#include <gtest/gtest.h>

namespace parlen::text {
namespace {

TEST(NormalizeTranscript, Examples) {
  // A run collapses from three equal words on and keeps the first spelling, so "the the" stays.
  // Attached commas prevent a collapse. "STRASSE" lowercases to "strasse", not "straße", which
  // leaves a run of just two.
  const std::pair<const char*, const char*> cases[] = {
      {"no no no no", "no"},
      {"Hello hello HELLO", "Hello"},
      {"the the", "the the"},
      {"the, the, the", "the, the, the"},
      {"I I I think so", "I think so"},
      {"a a a b b b b", "a b"},
      {"3 3 3", "3 3 3"},  // digits are not alphabetic: never collapsed
      {"line\nbreak\tand  tab", "line break and tab"},
      {"   ", ""},
      {"", ""},
      {"  padded  ", "padded"},
      // Full Unicode lowercase, final sigma included, decides equality.
      {"ΣΑΣ σας Σας", "ΣΑΣ"},
      {"STRASSE straße Straße", "STRASSE straße Straße"},
      {"\u00A0hello\u2003world\u3000", "hello world"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_transcript(input), expected) << input;
}

}  // namespace
}  // namespace parlen::text
