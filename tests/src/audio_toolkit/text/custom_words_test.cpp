#include "src/audio_toolkit/text/custom_words.h"

#include <gtest/gtest.h>

namespace parlen::text {
namespace {

TEST(PhoneticCode, Examples) {
  const std::pair<const char*, const char*> cases[] = {
      {"clawed", "c430"}, {"claude", "c430"},   {"kubernetis", "k165"}, {"kubernetes", "k165"},
      {"a", "a000"},      {"ashcraft", "a261"}, {"tymczak", "t522"},    {"pfister", "p123"},
  };
  for (const auto& [word, code] : cases) EXPECT_EQ(phonetic_code(word), code) << word;
}

TEST(CustomWordEntries, AmpersandYieldsSecondForm) {
  const auto entries = build_custom_word_entries({"R&D", "Müller", "GPT-4", "AT&T", "&"});
  std::vector<std::pair<std::string, size_t>> got;
  for (const auto& e : entries) got.emplace_back(e.normalized, e.index);
  const std::vector<std::pair<std::string, size_t>> want = {{"rd", 0},  {"randd", 0},  {"gpt4", 2},
                                                            {"att", 3}, {"atandt", 3}, {"and", 4}};
  EXPECT_EQ(got, want);
}

struct Case {
  std::vector<std::string> words;
  const char* input;
  const char* expected;
  double threshold = 0.18;
};

TEST(ApplyCustomWords, Examples) {
  const Case cases[] = {
      {{"ChatGPT"}, "chat gpt is great", "ChatGPT is great"},
      {{"ChatGPT"}, "Chat GPT, is great", "ChatGPT, is great"},
      {{"ChatGPT"}, "CHAT GPT rocks", "CHATGPT rocks"},
      {{"R&D"}, "the r and d team", "the R&D team"},
      {{"Claude"}, "I clawed my way", "I Claude my way"},
      {{"Kubernetes"}, "kubernetis", "Kubernetes"},
      {{"Kubernetes"}, "cubernetes", "Kubernetes"},
      {{"Müller"}, "mueller muller müller", "mueller muller müller"},
      // 'hello,' ends in punctuation, so the pair is never one candidate.
      {{"helloworld"}, "hello, world", "hello, world"},
      {{"helloworld"}, "hello world, again", "helloworld, again"},
      // Leading edge of the first word and trailing edge of the last are kept.
      {{"ChatGPT"}, "(chat gpt)", "(ChatGPT)"},
      // Capitalised, not all uppercase: digits are not uppercase letters.
      {{"gpt4o"}, "GPT4", "Gpt4o", 0.3},
      // Equal scores: the word listed first wins.
      {{"bat", "cat"}, "hat", "bat", 0.5},
      {{"cat", "bat"}, "hat", "cat", 0.5},
      // A threshold of 0 disables every replacement; whitespace is re-joined anyway.
      {{"Kubernetes"}, "kubernetis\tand\nmore", "kubernetis and more", 0.0},
      {{"Kubernetes"}, "  ", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(apply_custom_words(c.input, c.words, c.threshold), c.expected) << c.input;
}

TEST(ApplyCustomWords, ScoreEqualToThresholdDoesNotMatch) {
  // "kubernetis" vs "kubernetes": one edit in ten characters, codes equal: 0.1 * 0.3 = 0.03.
  EXPECT_EQ(apply_custom_words("kubernetis", {"Kubernetes"}, 0.1 * 0.3 + 1e-9), "Kubernetes");
  // "cubernetes": first letters differ, so no phonetic factor: exactly 0.1.
  EXPECT_EQ(apply_custom_words("cubernetes", {"Kubernetes"}, 0.1), "cubernetes");
  EXPECT_EQ(apply_custom_words("cubernetes", {"Kubernetes"}, 0.1000001), "Kubernetes");
}

TEST(ApplyCustomWords, UnicodeCaseAndWhitespace) {
  // The Kelvin sign is an uppercase letter whose lowercase is ASCII 'k'.
  EXPECT_EQ(apply_custom_words("\u212Aubernetis", {"kubernetes"}, 0.18), "Kubernetes");
  EXPECT_EQ(apply_custom_words("\u212AUBERNETIS", {"kubernetes"}, 0.18), "KUBERNETES");
  // No-break space and ideographic space separate words like any White_Space.
  EXPECT_EQ(apply_custom_words("chat\u00A0gpt\u3000rocks", {"ChatGPT"}, 0.18), "ChatGPT rocks");
}

}  // namespace
}  // namespace parlen::text
