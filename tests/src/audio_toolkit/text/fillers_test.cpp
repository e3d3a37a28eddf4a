/*
 * Feeds transcripts through remove_filler_words and then normalize_transcript, and compares the
 * final text. Removal alone leaves doubled spaces where a word was cut out, so the expected
 * strings hold only for the two calls in this order. A second test looks at the word list and the
 * pattern text directly, without any transcript.
 */
#include "src/audio_toolkit/text/fillers.h"

#include <gtest/gtest.h>

#include "src/audio_toolkit/text/normalize.h"

namespace parlen::text {
namespace {

using Words = std::optional<std::vector<std::string>>;
using Lang = std::optional<std::string>;

struct Case {
  const char* input;
  // nullopt selects the built-in words plus those of the language. A list replaces both, so an
  // empty list removes nothing.
  Words custom;
  Lang language;
  const char* expected;  // after normalisation
};

TEST(RemoveFillerWords, Examples) {
  // "en-US" and "en_GB" count as "en", but "EN" does not, so "um" survives there. In "uh,. next"
  // the pattern takes one punctuation mark at most and leaves the full stop. "c++" stays because
  // the pattern ends in a word boundary, and there is none between "+" and a space.
  const Case cases[] = {
      {"Uh, I think, um, we should", std::nullopt, "en", "I think, we should"},
      {"Uh, I think, um, we should", std::nullopt, "de", "I think, um, we should"},
      {"Uh, I think, um, we should", std::nullopt, "en-US", "I think, we should"},
      {"Uh, I think, um, we should", std::nullopt, "en_GB", "I think, we should"},
      {"Uh, I think, um, we should", std::nullopt, "EN", "I think, um, we should"},
      {"Uh, I think, um, we should", std::nullopt, std::nullopt, "I think, um, we should"},
      {"Hmm. Okay", std::nullopt, std::nullopt, "Okay"},
      {"uhm yes", std::nullopt, std::nullopt, "yes"},
      {"Хм, да", std::nullopt, std::nullopt, "да"},
      {"МММ да", std::nullopt, std::nullopt, "да"},
      {"Äh, ich ähm weiß", std::nullopt, "de", "ich weiß"},
      {"euh bon", std::nullopt, "fr", "bon"},
      {"uh I like, like it", Words{{"like"}}, std::nullopt, "uh I it"},
      {"uh um hmm", Words{std::vector<std::string>{}}, "en", "uh um hmm"},
      {"uh,. next", std::nullopt, std::nullopt, ". next"},
      {"uhuh thumb", std::nullopt, "en", "uhuh thumb"},
      // A custom filler with pattern characters is matched literally.
      {"c++ and c", Words{{"c++"}}, std::nullopt, "c++ and c"},
      {"ok (sic) done", Words{{"(sic)"}}, std::nullopt, "ok (sic) done"},
      {"so a.b so", Words{{"a.b"}}, std::nullopt, "so so"},
      {"so axb so", Words{{"a.b"}}, std::nullopt, "so axb so"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_transcript(remove_filler_words(c.input, c.custom, c.language)), c.expected)
        << c.input;
}

TEST(FillerWords, ListsInOrder) {
  EXPECT_EQ(builtin_filler_words().size(), 13u);
  // Language words come after the 13 built-in ones: 13 + 4 = 17.
  const auto en = filler_words_for(std::nullopt, "en");
  ASSERT_EQ(en.size(), 17u);
  EXPECT_EQ(std::vector<std::string>(en.end() - 4, en.end()),
            (std::vector<std::string>{"um", "ah", "eh", "ha"}));
  EXPECT_EQ(filler_words_for(Words{{"x"}}, "en"), std::vector<std::string>{"x"});
  EXPECT_EQ(filler_pattern("a.b"), "(?i)\\ba\\.b\\b[,.]?");
}

}  // namespace
}  // namespace parlen::text
