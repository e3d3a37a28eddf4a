/*
 * Checks that the cleaning fields of AppSettings reach the cleaner, first through
 * cleaning_settings_from and then through the clean_transcript_text overload that takes the
 * settings directly.
 */
#include "src/audio_toolkit/text/clean_with_settings.h"

#include <gtest/gtest.h>

namespace parlen::text {
namespace {

TEST(CleanWithSettings, ReadsTheFourCleaningFields) {
  AppSettings settings;
  const CleaningSettings defaults = cleaning_settings_from(settings);
  EXPECT_TRUE(defaults.custom_words.empty());
  EXPECT_DOUBLE_EQ(defaults.word_correction_threshold, 0.18);
  EXPECT_TRUE(defaults.filler_word_removal_enabled);
  EXPECT_FALSE(defaults.custom_filler_words.has_value());

  // The custom list replaces the English fillers, so "like" goes but "uh" stays.
  settings.custom_words = {"ChatGPT"};
  settings.custom_filler_words = std::vector<std::string>{"like"};
  EXPECT_EQ(clean_transcript_text("uh chat gpt is like great", settings, false,
                                  LanguageSource::user_selected("en"), {}),
            "uh ChatGPT is great");
  // With removal off and the words marked as in the prompt, the text passes unchanged.
  settings.filler_word_removal_enabled = false;
  EXPECT_EQ(clean_transcript_text("uh chat gpt is like great", settings, true,
                                  LanguageSource::user_selected("en"), {}),
            "uh chat gpt is like great");
}

}  // namespace
}  // namespace parlen::text
