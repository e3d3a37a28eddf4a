/*
 * Runs whole transcripts through clean_transcript_text and compares the final string, so word
 * correction, filler removal, collapsing of repeats and whitespace joining are tested together.
 * The table uses sources whose language is known; the second test passes an unknown source and a
 * fake detector whose confidence decides whether fillers go.
 */
#include "src/audio_toolkit/text/clean_transcript.h"

#include <gtest/gtest.h>

#include "tests/src/audio_toolkit/text/fake_language_detector.h"

namespace parlen::text {
namespace {

struct Case {
  const char* input;
  std::vector<std::string> custom_words;
  // When true, custom words are not applied to the text; "chat gpt" then stays as spoken even with
  // ChatGPT listed.
  bool in_prompt;
  LanguageSource language;
  const char* expected;
  bool removal = true;
  // Without a value the fillers of the language apply. A list replaces them: with only "like"
  // given, "uh" stays.
  std::optional<std::vector<std::string>> custom_fillers = std::nullopt;
};

TEST(CleanTranscriptText, Examples) {
  const LanguageSource en = LanguageSource::user_selected("en");
  const LanguageSource de = LanguageSource::user_selected("de");
  // German keeps "um" because it is an ordinary word there, while "Uh" goes. In the translated
  // row, "um" is dropped, the run of "no" shrinks to one, and "r and d" becomes R&D.
  const Case cases[] = {
      {"chat gpt is great", {"ChatGPT"}, false, en, "ChatGPT is great"},
      {"uh, chat gpt  is great", {"ChatGPT"}, true, en, "chat gpt is great"},
      {"Uh, I think, um, we should", {}, false, en, "I think, we should"},
      {"Uh, I think, um, we should", {}, false, de, "I think, um, we should"},
      {"Uh, I think, um, we should", {}, false, en, "Uh, I think, um, we should", false},
      {"uh I like, like it", {}, false, en, "uh I it", true, std::vector<std::string>{"like"}},
      {"no no no no um the r and d team",
       {"R&D"},
       false,
       LanguageSource::translated_to_english(),
       "no the R&D team"},
      {"  \t ", {"R&D"}, false, en, ""},
      {"line\none\ttwo", {}, false, en, "line one two"},
      {"Хм, да да да", {}, false, LanguageSource::user_selected("ru"), "да"},
  };
  for (const Case& c : cases) {
    CleaningSettings settings;
    settings.custom_words = c.custom_words;
    settings.filler_word_removal_enabled = c.removal;
    settings.custom_filler_words = c.custom_fillers;
    EXPECT_EQ(clean_transcript_text(c.input, settings, c.in_prompt, c.language, {}), c.expected) << c.input;
  }
}

TEST(CleanTranscriptText, UnknownLanguageDetectedOnCorrectedText) {
  FakeLanguageDetector detector;
  detector.answer = DetectedLanguage{"eng", 0.95};
  EXPECT_EQ(clean_transcript_text("um, hello there", CleaningSettings{}, false, LanguageSource::unknown(),
                                  {"en", "de"}, detector),
            "hello there");
  // At this confidence the language stays unresolved, so no language's fillers apply and "um"
  // survives.
  detector.answer = DetectedLanguage{"eng", 0.5};
  EXPECT_EQ(clean_transcript_text("um, hello there", CleaningSettings{}, false, LanguageSource::unknown(),
                                  {"en", "de"}, detector),
            "um, hello there");
}

}  // namespace
}  // namespace parlen::text
