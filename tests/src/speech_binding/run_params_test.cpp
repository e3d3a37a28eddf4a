/*
 * Checks how OwnedRunParams::build turns a RunOptions into the C structure that the speech library
 * reads. The result owns that structure and get() hands out a pointer to it, so the tests keep the
 * built value alive while they read. The model-specific extension hangs off an untyped pointer,
 * which is cast to the type that matches the option set.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "src/speech_binding/run_params.h"

namespace parlen {
namespace {

TEST(RunParamsTest, FieldsAreCopied) {
  RunOptions options;
  options.language = "de";
  options.task = 1;
  options.target_language = "en";
  options.timestamps = 3;
  options.pnc = 2;
  options.itn = 1;
  options.diarize = 2;
  options.keep_special_tokens = 1;
  options.arch_option = 7;
  auto built = OwnedRunParams::build(options);
  ASSERT_TRUE(built);
  const transcribe_run_params* p = built.value()->get();
  // The structure states its own size in bytes, so a change of its layout shows up here.
  EXPECT_EQ(p->struct_size, 72u);
  EXPECT_STREQ(p->language, "de");
  EXPECT_STREQ(p->target_language, "en");
  EXPECT_EQ(p->task, 1);
  EXPECT_EQ(p->timestamps, 3);
  EXPECT_EQ(p->pnc, 2);
  EXPECT_EQ(p->itn, 1);
  EXPECT_EQ(p->diarize, 2);
  EXPECT_EQ(p->keep_special_tokens, 1);
  EXPECT_EQ(p->arch_option, 7);
  // No extension was set, so the pointer has to be null and not point to an empty one.
  EXPECT_EQ(p->ext, nullptr);
}

TEST(RunParamsTest, AbsentTextsAreNull) {
  auto built = OwnedRunParams::build(RunOptions{});
  ASSERT_TRUE(built);
  EXPECT_EQ(built.value()->get()->language, nullptr);
  EXPECT_EQ(built.value()->get()->target_language, nullptr);
  // An unset option is -1, which keeps it apart from a chosen value of 0.
  EXPECT_EQ(built.value()->get()->arch_option, -1);
}

TEST(RunParamsTest, InteriorNulIsRefused) {
  struct Case {
    RunOptions options;
    const char* message;
  };
  RunOptions language;
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and the test would pass a plain "e".
  language.language = std::string("e\0n", 3);
  RunOptions target;
  // A NUL at the very end counts too. Positions start at zero, so in "de\0" it is reported at 2.
  target.target_language = std::string("de\0", 3);
  RunOptions prompt;
  // The texts inside an extension are checked as well, here with the NUL as the first byte.
  prompt.extension = WhisperRunOptions{std::string("\0x", 2)};
  for (const Case& c : {Case{language, "nul byte found in provided data at position: 1"},
                        Case{target, "nul byte found in provided data at position: 2"},
                        Case{prompt, "nul byte found in provided data at position: 0"}}) {
    auto built = OwnedRunParams::build(c.options);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), TranscribeError::Kind::InteriorNul);
    EXPECT_EQ(built.error().message(), c.message);
  }
}

TEST(RunParamsTest, WhisperExtensionKeepsDefaultsForAbsentMembers) {
  RunOptions options;
  WhisperRunOptions whisper;
  whisper.initial_prompt = "Glossary: Parlen.";
  whisper.temperature_step = 0.5f;
  whisper.seed = 42;
  options.extension = whisper;
  auto built = OwnedRunParams::build(options);
  ASSERT_TRUE(built);
  const auto* ext = static_cast<const transcribe_whisper_run_ext*>(built.value()->get()->ext);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->struct_size, 80u);
  // The type tag is what tells a reader of the untyped pointer which structure it has.
  EXPECT_EQ(ext->ext_type, TRANSCRIBE_EXT_WHISPER_RUN);
  EXPECT_STREQ(ext->initial_prompt, "Glossary: Parlen.");
  EXPECT_FLOAT_EQ(ext->temperature_step, 0.5f);
  EXPECT_EQ(ext->seed, 42u);
  // Members the caller left unset keep the library's defaults, such as 223 tokens and a ratio of
  // 2.4, and are not zeroed.
  EXPECT_EQ(ext->max_prompt_tokens, 223);
  EXPECT_FLOAT_EQ(ext->compression_ratio_limit, 2.4f);
  EXPECT_EQ(ext->prompt_tokens, nullptr);
  EXPECT_EQ(ext->prompt_condition, 0);
}

TEST(RunParamsTest, SortformerModeIsWrittenOnlyInRange) {
  // Mode 2 is written as it is. Both 4 and -1 are out of range and leave the preset at 0; the
  // build still succeeds.
  for (const auto& [mode, expected] : {std::pair{2, 2u}, std::pair{4, 0u}, std::pair{-1, 0u}}) {
    RunOptions options;
    options.extension = SortformerRunOptions{mode};
    auto built = OwnedRunParams::build(options);
    ASSERT_TRUE(built);
    const auto* ext = static_cast<const transcribe_sortformer_stream_ext*>(built.value()->get()->ext);
    EXPECT_EQ(ext->ext_type, TRANSCRIBE_EXT_SORTFORMER_STREAM);
    EXPECT_EQ(ext->preset, expected) << mode;
  }
}

}  // namespace
}  // namespace parlen
