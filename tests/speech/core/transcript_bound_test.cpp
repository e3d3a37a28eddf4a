// A run's transcript is bounded in bytes by the length of its audio, as its tokens are by the
// decoder's cap: past 4 KiB and 256 bytes a second the text is cut (on a character boundary)
// and the run reports a truncated decode, its text up to the cut kept. Streams likewise.

#include "speech/core/transcript_bound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/test_arch.h"

namespace {

using speech_test::LoadedTestModel;
using speech_test::test_script;

const std::vector<float> kSecond(16000, 0.0f);

TEST(TranscriptBound, GrowsWithTheAudio) {
  EXPECT_EQ(transcribe::transcript_byte_bound(0), 4096u);
  EXPECT_EQ(transcribe::transcript_byte_bound(1000), 4096u + 256u);
  EXPECT_EQ(transcribe::transcript_byte_bound(2500), 4096u + 640u);
  EXPECT_EQ(transcribe::transcript_byte_bound(2 * 3600 * 1000), 4096u + 256u * 7200u);
}

TEST(TranscriptBound, ARunBeyondItIsCutAndReportedTruncated) {
  LoadedTestModel m;
  speech_test::LogCapture log;
  // 3,000 words of ten bytes from one second of audio.
  test_script().words.assign(3000, "abcdefghij");
  EXPECT_EQ(transcribe_run(m.session(), kSecond.data(), 16000, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  const std::string text = transcribe_full_text(m.session());
  EXPECT_FALSE(text.empty());
  EXPECT_LE(text.size(), 4352u);
  EXPECT_GT(text.size(), 4300u);
  EXPECT_EQ(text.substr(0, 21), "abcdefghij abcdefghij");
  EXPECT_LE(std::string(transcribe_raw_text(m.session())).size(), 4352u);
  size_t word_bytes = 0;
  for (int32_t i = 0; i < transcribe_n_words(m.session()); ++i) {
    transcribe_word w;
    transcribe_word_init(&w);
    ASSERT_EQ(transcribe_get_word(m.session(), i, &w), TRANSCRIBE_OK);
    word_bytes += std::string(w.text).size();
  }
  EXPECT_LE(word_bytes, 4352u);
  EXPECT_GT(transcribe_n_words(m.session()), 0);
  EXPECT_TRUE(
      log.contains("transcribe_run: the transcript of 1000 ms of audio passed 4352 bytes and was cut there"));

  // The same model on a transcript of ordinary length: nothing cut.
  test_script().words = {"hello", "world"};
  EXPECT_EQ(transcribe_run(m.session(), kSecond.data(), 16000, nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(m.session()), "hello world");
}

TEST(TranscriptBound, TheCutFallsBetweenCharacters) {
  LoadedTestModel m;
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += "\xE2\x82\xAC";  // three bytes each
  test_script().words = {euros};
  EXPECT_EQ(transcribe_run(m.session(), kSecond.data(), 16000, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  const std::string text = transcribe_full_text(m.session());
  EXPECT_EQ(text.size(), 4350u);  // 4352 would split the 1,451st euro sign
  EXPECT_EQ(text.substr(text.size() - 3), "\xE2\x82\xAC");
}

TEST(TranscriptBound, AStreamsTextIsHeldToTheAudioFedSoFar) {
  LoadedTestModel m([](speech_test::GgufFixture& f) { f.set_bool("stt.capability.streaming", true); });
  speech_test::LogCapture log;
  speech_test::Hypothesis long_one;
  long_one.text = std::string(20000, 'a');
  test_script().hypotheses = {long_one};
  ASSERT_EQ(transcribe_stream_begin(m.session(), nullptr, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_feed(m.session(), kSecond.data(), 16000, nullptr), TRANSCRIBE_OK);
  transcribe_stream_text view;
  transcribe_stream_text_init(&view);
  ASSERT_EQ(transcribe_stream_get_text(m.session(), &view), TRANSCRIBE_OK);
  EXPECT_EQ(std::string(view.text).size(), 4352u);
  ASSERT_EQ(transcribe_stream_feed(m.session(), kSecond.data(), 16000, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_finalize(m.session(), nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_get_text(m.session(), &view), TRANSCRIBE_OK);
  EXPECT_EQ(std::string(view.text).size(), 4096u + 512u);
  EXPECT_EQ(log.count_containing(
                "transcribe_stream: the text of 1000 ms of audio passed 4352 bytes and was cut there"),
            1u);
}

}  // namespace
