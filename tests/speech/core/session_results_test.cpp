// Session creation and the result accessors of the C interface.

#include <gtest/gtest.h>

#include <cstring>

#include "speech/core/model.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/test_arch.h"

namespace {

using speech_test::LoadedTestModel;
using speech_test::test_script;

std::vector<float> silence(int n) {
  return std::vector<float>(static_cast<size_t>(n), 0.0f);
}

// The session's timings read through the public call, which must succeed.
transcribe_timings timings_of(const transcribe_session* s) {
  // The init call fills in struct_size, which transcribe_get_timings checks before it writes.
  transcribe_timings t;
  transcribe_timings_init(&t);
  EXPECT_EQ(transcribe_get_timings(s, &t), TRANSCRIBE_OK);
  return t;
}

TEST(SessionInitTest, ParameterChecksComeBeforeTheArchitecture) {
  LoadedTestModel m;
  speech_test::LogCapture log;
  // A non-null junk value, never dereferenced, which shows that a refused call still sets the
  // output pointer to null.
  transcribe_session* s = reinterpret_cast<transcribe_session*>(0x1);
  EXPECT_EQ(transcribe_session_init(m.model(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);

  // One parameter record and its outcome. n_ctx_seen is the n_ctx that reached the architecture,
  // or -1 when the call was refused before it got there.
  struct Case {
    uint64_t size;
    int32_t n_threads, flash, n_ctx;
    transcribe_status expected;
    int32_t n_ctx_seen;
  };
  // struct_size tells how much of the record the caller knows: 15 is too short, 16 ends before
  // n_ctx, and 24 includes it. The same n_ctx of -5 is therefore ignored at 16 and refused at 24.
  const Case cases[] = {
      {15, 0, 0, 0, TRANSCRIBE_ERR_STRUCT_SIZE, -1},
      {16, 0, 0, -5, TRANSCRIBE_OK, 0},  // n_ctx lies beyond the record: ignored
      {24, 0, 0, -5, TRANSCRIBE_ERR_INVALID_ARGUMENT, -1},
      {24, -1, 0, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, -1},
      {24, 0, -1, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, -1},
      {24, 0, 3, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT, -1},
      {24, 4, 2, 512, TRANSCRIBE_OK, 512},
  };
  for (const Case& c : cases) {
    // Set back for each case, or the value seen by an earlier successful case would hide that the
    // architecture was not called.
    test_script().last_session_n_ctx = -1;
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    // Must follow the init call, which writes its own size into the record.
    p.struct_size = c.size;
    p.n_threads = c.n_threads;
    p.flash_attn = c.flash;
    p.n_ctx = c.n_ctx;
    transcribe_session* session = nullptr;
    EXPECT_EQ(transcribe_session_init(m.model(), &p, &session), c.expected) << c.size << "/" << c.n_ctx;
    EXPECT_EQ(test_script().last_session_n_ctx, c.n_ctx_seen);
    EXPECT_EQ(session != nullptr, c.expected == TRANSCRIBE_OK);
    // Refused cases pass null here, which the call accepts.
    transcribe_session_free(session);
  }
}

TEST(SessionInitTest, ArchitectureFailureLeavesNoSession) {
  LoadedTestModel m;
  speech_test::LogCapture log;
  transcribe_session* s = nullptr;
  test_script().session_init_status = TRANSCRIBE_ERR_BACKEND;
  EXPECT_EQ(transcribe_session_init(m.model(), nullptr, &s), TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(s, nullptr);
  // The scripted status is cleared first, so that the exception alone causes the second failure.
  test_script().session_init_status = TRANSCRIBE_OK;
  test_script().session_init_throw = speech_test::Throw::BadAlloc;
  EXPECT_EQ(transcribe_session_init(m.model(), nullptr, &s), TRANSCRIBE_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(log.contains("transcribe_session_init: out of memory"));
  transcribe_session_free(nullptr);
}

TEST(ResultsTest, EmptyBeforeAnyRun) {
  LoadedTestModel m;
  transcribe_session* s = m.session();
  EXPECT_STREQ(transcribe_full_text(s), "");
  EXPECT_STREQ(transcribe_raw_text(s), "");
  EXPECT_STREQ(transcribe_detected_language(s), "");
  EXPECT_EQ(transcribe_n_tokens(s), 0);
  EXPECT_EQ(transcribe_returned_timestamp_kind(s), 0);
  // A null session reads like one without results instead of being an error; only the timings call
  // below refuses it.
  EXPECT_STREQ(transcribe_full_text(nullptr), "");
  EXPECT_EQ(transcribe_n_segments(nullptr), 0);

  // Timings report the model's load time even before the first run.
  s->model->load_time_us = 2500;
  transcribe_timings t = timings_of(s);
  // Stored in microseconds and reported in milliseconds: 2500 / 1000 = 2.5.
  EXPECT_FLOAT_EQ(t.load_ms, 2.5f);
  EXPECT_FLOAT_EQ(t.frontend_ms, 0.0f);
  EXPECT_FLOAT_EQ(t.encode_ms, 0.0f);
  EXPECT_FLOAT_EQ(t.decode_ms, 0.0f);
  EXPECT_EQ(transcribe_get_timings(nullptr, &t), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_get_timings(s, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // One byte below the smallest timings record accepted.
  t.struct_size = 23;
  EXPECT_EQ(transcribe_get_timings(s, &t), TRANSCRIBE_ERR_STRUCT_SIZE);
}

TEST(ResultsTest, ViewsCopyTheRunResults) {
  LoadedTestModel m;
  transcribe_session* s = m.session();
  test_script().words = {"alpha", "beta", "gamma"};
  // Three seconds of audio for three words, which gives one second a word: "beta" runs from 1000
  // to 2000 ms and "gamma" ends at 3000 ms.
  const auto audio = silence(48000);
  ASSERT_EQ(transcribe_run(s, audio.data(), 48000, nullptr), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_full_text(s), "alpha beta gamma");
  EXPECT_STREQ(transcribe_raw_text(s), "<raw>alpha beta gamma");
  EXPECT_STREQ(transcribe_detected_language(s), "en");
  EXPECT_EQ(transcribe_returned_timestamp_kind(s), 4);
  EXPECT_EQ(transcribe_n_tokens(s), 3);
  EXPECT_EQ(transcribe_n_words(s), 3);
  EXPECT_EQ(transcribe_n_segments(s), 1);
  EXPECT_EQ(transcribe_n_speaker_segments(s), 1);

  transcribe_token token;
  transcribe_token_init(&token);
  ASSERT_EQ(transcribe_get_token(s, 1, &token), TRANSCRIBE_OK);
  EXPECT_EQ(token.struct_size, 48u);
  EXPECT_EQ(token.id, 101);
  // Token text keeps its leading space, while the word view below has none.
  EXPECT_STREQ(token.text, " beta");
  EXPECT_EQ(token.t0_ms, 1000);
  EXPECT_EQ(token.t1_ms, 2000);
  EXPECT_EQ(token.extra[1], 1);

  transcribe_word word;
  transcribe_word_init(&word);
  ASSERT_EQ(transcribe_get_word(s, 2, &word), TRANSCRIBE_OK);
  EXPECT_STREQ(word.text, "gamma");
  EXPECT_EQ(word.word_index, 2);
  EXPECT_EQ(word.t1_ms, 3000);

  transcribe_speaker_segment speaker;
  transcribe_speaker_segment_init(&speaker);
  ASSERT_EQ(transcribe_get_speaker_segment(s, 0, &speaker), TRANSCRIBE_OK);
  EXPECT_EQ(speaker.speaker, 1);
  EXPECT_FLOAT_EQ(speaker.score, 0.75f);

  const transcribe_timings t = timings_of(s);
  EXPECT_FLOAT_EQ(t.frontend_ms, 1.5f);
  EXPECT_FLOAT_EQ(t.encode_ms, 2.5f);
  EXPECT_FLOAT_EQ(t.decode_ms, 3.5f);
}

TEST(ResultsTest, SegmentViewHonoursTheCallersSize) {
  LoadedTestModel m;
  transcribe_session* s = m.session();
  const auto audio = silence(16000);
  ASSERT_EQ(transcribe_run(s, audio.data(), 16000, nullptr), TRANSCRIBE_OK);

  transcribe_segment seg;
  // The fill pattern makes untouched bytes visible. struct_size has to be set after it, since it
  // is part of the record.
  std::memset(&seg, 0xCD, sizeof seg);
  // A caller that knows only the first 48 bytes; speaker lies after them and must not be written.
  seg.struct_size = 48;
  ASSERT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_OK);
  EXPECT_EQ(seg.struct_size, 48u);
  EXPECT_STREQ(seg.text, "hello world");
  EXPECT_EQ(seg.t1_ms, 1000);
  EXPECT_EQ(seg.aux1, 2);
  EXPECT_EQ(seg.speaker, static_cast<int32_t>(0xCDCDCDCD));  // beyond the caller's record

  seg.struct_size = 47;
  // The smallest size is tested from both sides: 48 passes and 47 is refused.
  EXPECT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(transcribe_get_segment(s, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  transcribe_word word;
  transcribe_word_init(&word);
  word.struct_size = 40;
  EXPECT_EQ(transcribe_get_word(s, 0, &word), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(transcribe_get_word(s, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(ResultsTest, OutOfRangeIndicesGiveZeroedViews) {
  LoadedTestModel m;
  transcribe_session* s = m.session();
  const auto audio = silence(16000);
  ASSERT_EQ(transcribe_run(s, audio.data(), 16000, nullptr), TRANSCRIBE_OK);
  // The run yields one segment, so 0 is the only valid index and 1 is the first one past the end.
  for (int32_t index : {-1, 1, 99}) {
    transcribe_segment seg;
    std::memset(&seg, 0xCD, sizeof seg);
    seg.struct_size = 56;
    ASSERT_EQ(transcribe_get_segment(s, index, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.struct_size, 56u);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&seg);
    // The first 8 bytes hold struct_size, which survives; all bytes after it must be zero,
    // including those no named field is checked for.
    for (size_t i = 8; i < sizeof seg; ++i) EXPECT_EQ(bytes[i], 0) << index << " byte " << i;
  }
  transcribe_token token;
  transcribe_token_init(&token);
  EXPECT_EQ(transcribe_get_token(nullptr, 0, &token), TRANSCRIBE_OK);
  // A zeroed view has a null text pointer, not an empty string, so callers must test it before
  // reading.
  EXPECT_EQ(token.text, nullptr);
}

TEST(ResultsTest, AnInvalidRunReadsAsEmpty) {
  LoadedTestModel m;
  transcribe_session* s = m.session();
  // The scripted run stores tokens but leaves the session's result marked invalid.
  test_script().leave_invalid = true;
  test_script().run_status = TRANSCRIBE_ERR_BACKEND;
  const auto audio = silence(16000);
  EXPECT_EQ(transcribe_run(s, audio.data(), 16000, nullptr), TRANSCRIBE_ERR_BACKEND);
  EXPECT_FALSE(s->tokens.empty());  // the architecture stored some
  // The accessors go by the valid flag, not by what the vectors hold.
  EXPECT_EQ(transcribe_n_tokens(s), 0);
  EXPECT_STREQ(transcribe_full_text(s), "");
  transcribe_token token;
  transcribe_token_init(&token);
  EXPECT_EQ(transcribe_get_token(s, 0, &token), TRANSCRIBE_OK);
  EXPECT_EQ(token.text, nullptr);
}

}  // namespace
