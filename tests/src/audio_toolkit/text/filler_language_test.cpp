/*
 * Checks how the language for filler removal is chosen: a known source supplies its own code, and
 * an unknown one is detected from the text, but only if language fillers would be used. The fake
 * detector counts calls, so skipped detection is tested as well as the result. Further tests cover
 * the conversion between model codes and the detector's three-letter codes, and the last one runs
 * on real text with the default detector.
 */
#include "src/audio_toolkit/text/filler_language.h"

#include <gtest/gtest.h>

#include "tests/src/audio_toolkit/text/fake_language_detector.h"
#include "tests/src/managers/history/log_capture.h"

namespace parlen::text {
namespace {

using Codes = std::vector<std::string>;

TEST(ResolveFillerLanguage, KnownSourcesNeverDetect) {
  FakeLanguageDetector detector;
  detector.answer = DetectedLanguage{"eng", 0.99};
  const CleaningSettings settings;
  const std::pair<LanguageSource, std::optional<std::string>> cases[] = {
      {LanguageSource::user_selected("de"), "de"},
      {LanguageSource::model_constrained("zh-Hans"), "zh-Hans"},
      {LanguageSource::model_detected("fr"), "fr"},
      {LanguageSource::text_detected("en"), "en"},
      {LanguageSource::translated_to_english(), "en"},
  };
  // Text and fake both say English, so a source such as "de" keeping its code shows that detection
  // did not override it.
  for (const auto& [source, expected] : cases)
    EXPECT_EQ(resolve_filler_language(source, "This is clearly English.", settings, {}, detector), expected);
  EXPECT_EQ(detector.calls, 0);
}

TEST(ResolveFillerLanguage, UnknownDetectsOnlyWhenLanguageFillersApply) {
  FakeLanguageDetector detector;
  detector.answer = DetectedLanguage{"eng", 0.99};
  CleaningSettings custom_list;
  // An empty list still counts as a custom list, so the language's fillers are not used and there
  // is nothing to detect.
  custom_list.custom_filler_words = Codes{};
  CleaningSettings removal_off;
  removal_off.filler_word_removal_enabled = false;
  // Has to exist before the calls below, so that the skipped ones can be shown to log nothing.
  LogCapture log;
  EXPECT_EQ(resolve_filler_language(LanguageSource::unknown(), "text", custom_list, {}, detector),
            std::nullopt);
  EXPECT_EQ(resolve_filler_language(LanguageSource::unknown(), "text", removal_off, {}, detector),
            std::nullopt);
  EXPECT_EQ(detector.calls, 0);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(
      resolve_filler_language(LanguageSource::unknown(), "text", CleaningSettings{}, {"en", "de"}, detector),
      "en");
  EXPECT_EQ(detector.calls, 1);
  EXPECT_TRUE(log.has(
      {"DEBUG", "parlen_app_lib::managers::transcription", "Text-based language detection resolved 'en'"}));
}

TEST(DetectTextLanguage, AllowListFromModelLanguages) {
  // Codes are trimmed, lowercased and cut at the region or script: " en " and "en-US" both give
  // eng. Order and duplicates are kept, hence cmn twice, and entries without a covered code, such
  // as "fil" or "engl", are dropped.
  EXPECT_EQ(detector_allow_list({" en ", "DE", "zh-Hans", "zh-Hant", "yue", "zho", "fa", "no", "nb", "pes",
                                 "en-US", "fil", "x", "engl"}),
            (Codes{"eng", "deu", "cmn", "cmn", "nob", "pes", "eng"}));
}

TEST(DetectTextLanguage, ConfidenceAndConversion) {
  struct Case {
    Codes model_languages;
    std::optional<DetectedLanguage> answer;
    std::optional<std::string> expected;
    int calls;
  };
  // An empty model list and a list that converts to nothing differ: {} lets the detector choose
  // freely, while {"yue"} leaves no candidate and makes no call.
  const Case cases[] = {
      {{"en", "de"}, DetectedLanguage{"eng", 0.95}, "en", 1},
      {{"en", "de"}, DetectedLanguage{"eng", 0.9}, std::nullopt, 1},   // exactly 0.9 is not reliable
      {{"en", "de"}, DetectedLanguage{"fra", 0.99}, std::nullopt, 1},  // outside the allow-list
      {{"yue"}, DetectedLanguage{"eng", 0.99}, std::nullopt, 0},       // nothing covered: no detection
      {{}, DetectedLanguage{"fra", 0.99}, "fr", 1},                    // no model languages: all
      {{"zh"}, DetectedLanguage{"cmn", 0.99}, "zh", 1},
      {{}, DetectedLanguage{"pes", 0.99}, std::nullopt, 1},  // no two-letter code
      {{}, std::nullopt, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    FakeLanguageDetector detector;
    detector.answer = c.answer;
    EXPECT_EQ(detect_text_language("some text", c.model_languages, detector), c.expected);
    EXPECT_EQ(detector.calls, c.calls);
    // No model languages must reach the detector as a missing allow-list; an empty one would rule
    // out every answer.
    if (c.calls && c.model_languages.empty()) {
      EXPECT_FALSE(detector.last_allow_list.has_value());
    }
  }
}

TEST(DetectTextLanguage, Cld2OnRealText) {
  const char* english =
      "We should meet tomorrow morning to talk about the quarterly report and the plans for the new "
      "office, because the team needs to know where they will be working next year.";
  EXPECT_EQ(detect_text_language(english, {"en", "de"}), "en");
  EXPECT_EQ(detect_text_language(english, {}), "en");
  // With English not allowed the result is nothing, rather than the nearest allowed language.
  EXPECT_EQ(detect_text_language(english, {"de", "fr"}), std::nullopt);
  // Two letters are too little text for a reliable answer, even with no restriction.
  EXPECT_EQ(detect_text_language("ok", {}), std::nullopt);
}

}  // namespace
}  // namespace parlen::text
