// Streams: the text a stream ends with against the offline run of the same audio (fed in
// pieces of any size, processed on every feed or once a second, long enough for the
// encoder cache to be compacted), the extension's rules, the processing interval, bounded
// buffers, the decoder's position cap, and the timing report.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/voxtral_realtime/loaded.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"

namespace {

using realtime_test::TinyRealtime;
namespace vr = transcribe::voxtral_realtime;

using Loaded = realtime_test::LoadedRealtime;

// Builds a well-formed extension record; -1 in either field asks for the default. Tests that need
// a malformed one overwrite the header afterwards.
transcribe_voxtral_realtime_stream_ext extension(int32_t delay, int32_t interval_ms) {
  transcribe_voxtral_realtime_stream_ext ext{};
  ext.struct_size = sizeof ext;
  ext.ext_type = TRANSCRIBE_EXT_VOXTRAL_REALTIME_STREAM;
  ext.num_delay_tokens = delay;
  ext.process_interval_ms = interval_ms;
  return ext;
}

// A decoder without a designed chain: its text depends on the audio embeddings, so a stream that
// computed them differently could end with another text.
TinyRealtime random_model() {
  TinyRealtime m;
  m.random_decoder = true;
  m.matrix_type = GGML_TYPE_F32;
  return m;
}

TEST(VoxtralRealtimeStream, FollowsTheChainLikeTheOfflineRun) {
  Loaded l{TinyRealtime{}};
  const std::vector<float> audio = realtime_test::test_audio(1.2);
  EXPECT_EQ(l.stream(audio, 1000), "the cat sat");
  EXPECT_EQ(l.offline(audio, 0), "the cat sat");
}

TEST(VoxtralRealtimeStream, EndsWithTheOfflineText) {
  Loaded l(random_model());
  const std::vector<float> audio = realtime_test::test_audio(1.5, 9);
  const std::string offline = l.offline(audio, 0);
  ASSERT_FALSE(offline.empty());
  // One guess per step must not change the offline reference either.
  EXPECT_EQ(l.offline(audio, -1), offline);
  // An interval of 0 processes on every feed instead of once a second.
  const transcribe_voxtral_realtime_stream_ext every_feed = extension(-1, 0);
  EXPECT_EQ(l.stream(audio, 4000), offline);
  // 777 is not a multiple of the 320 samples of an audio token, so pieces end inside tokens and
  // the remainder has to be carried into the next feed.
  EXPECT_EQ(l.stream(audio, 777, &every_feed), offline);
  // The other extreme: the whole clip arrives in one feed.
  EXPECT_EQ(l.stream(audio, audio.size()), offline);
}

// Its chain has no end-of-stream token, so decoding goes on as long as there is audio, which the
// long stream and the position cap tests rely on.
TinyRealtime cycling_model() {
  TinyRealtime m;
  m.chain = {{realtime_test::kPad, realtime_test::kThe},
             {realtime_test::kThe, realtime_test::kCat},
             {realtime_test::kCat, realtime_test::kSat},
             {realtime_test::kSat, realtime_test::kThe}};
  return m;
}

TEST(VoxtralRealtimeStream, LongStreamsKeepBoundedBuffersAndTheOfflineText) {
  Loaded l(cycling_model());
  // 40 s: 4000 encoder frames, so the 1536-row encoder cache is compacted twice.
  const std::vector<float> audio = realtime_test::test_audio(40.0, 4);
  const std::string offline = l.offline(audio, 0);
  const vr::Session& s = l.session();
  // Samples per audio token: 0.02 s at 16 kHz.
  const int64_t S = 320;
  // Each feed brings 16000 samples, exactly one default interval. The callback checks the buffers
  // while the stream is running, since the state at the end would not show a peak in between.
  const std::string streamed = l.stream(audio, 16000, nullptr, [&] {
    const vr::StreamState& st = s.stream;
    // Only samples from the current window start (four mel frames before the first
    // unconsumed one, minus the left padding) and at most one interval of new audio stay.
    EXPECT_LE(static_cast<int64_t>(st.samples.size()), 16000 + 2 * 4 * 80 + 4 * 80 + S);
    EXPECT_LE(st.enc_write_row, vr::kEncoderKvRows);
    // An embedding row has 32 values. Rows the decoder has passed are dropped, so what remains is
    // at most the distance between the audio tokens made and the decoder's position, plus one.
    EXPECT_LE(static_cast<int64_t>(st.embeddings.size()) / 32, st.audio_tokens - st.position + 1);
  });
  // The first cache row no longer stands for position 0, which proves that a compaction happened;
  // without one the test would say nothing about it.
  EXPECT_GT(s.stream.enc_row0_position, 0);
  EXPECT_EQ(streamed, offline);
}

TEST(VoxtralRealtimeStream, CompactedEncoderCacheGivesTheWholeClipEmbeddings) {
  // Dumping keeps every embedding of the stream, to be compared with the offline run's.
  speech_test::TempDir dumps;
  // Set before the switch is first read, since it keeps that value for the rest of the process.
  setenv("TRANSCRIBE_DUMP_DIR", dumps.path().c_str(), 1);
  // The switch is read once per process; ctest runs every test in its own.
  if (!transcribe::debug_dump_init())
    GTEST_SKIP() << "tensor dumping was switched off earlier in this process";
  Loaded l(random_model());
  const std::vector<float> audio = realtime_test::test_audio(40.0, 4);
  l.offline(audio, 0);
  // Copied before the stream starts, because both use the same session.
  const std::vector<float> offline = l.session().audio_embd;
  l.stream(audio, 16000);
  unsetenv("TRANSCRIBE_DUMP_DIR");
  const vr::StreamState& st = l.session().stream;
  // Makes sure that the compared embeddings include some computed after a compaction.
  EXPECT_GT(st.enc_row0_position, 0);
  // Equal sizes are needed before the index loop: 40 s make 2000 audio tokens and 45 of padding,
  // so 2045 rows of 32 values on each side.
  ASSERT_EQ(st.embeddings.size(), offline.size());
  for (size_t i = 0; i < offline.size(); ++i)
    ASSERT_NEAR(st.embeddings[i], offline[i], 1e-4) << "token " << i / 32;
}

// One extension record, header included, and the status that beginning a stream with it must
// return.
struct ExtCase {
  const char* name;
  uint64_t size;
  uint32_t type;
  int32_t delay;
  int32_t interval;
  transcribe_status status;
};

TEST(VoxtralRealtimeStream, ExtensionRules) {
  Loaded l{TinyRealtime{}};
  const uint32_t vrst = TRANSCRIBE_EXT_VOXTRAL_REALTIME_STREAM;
  // The full record is 24 bytes: a 16-byte header and two 32-bit fields. A size of 20 cuts off the
  // interval and 16 leaves the header alone. The delays are not a plain range: 15 and 30 pass
  // while 0 and 16 do not.
  const std::vector<ExtCase> cases = {
      {"defaults", 24, vrst, -1, -1, TRANSCRIBE_OK},
      {"delay_30", 24, vrst, 30, -1, TRANSCRIBE_OK},
      {"delay_15", 24, vrst, 15, 0, TRANSCRIBE_OK},
      {"delay_0", 24, vrst, 0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"delay_16", 24, vrst, 16, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"delay_minus_2", 24, vrst, -2, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"interval_minus_2", 24, vrst, -1, -2, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"record_too_small", 20, vrst, -1, -1, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"header_only", 16, vrst, -1, -1, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"other_family", 24, TRANSCRIBE_FOURCC('M', 'S', 'S', 'T'), -1, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT},
  };
  for (const ExtCase& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_voxtral_realtime_stream_ext ext = extension(c.delay, c.interval);
    ext.struct_size = c.size;
    ext.ext_type = c.type;
    EXPECT_EQ(l.begin(&ext), c.status);
    if (c.status == TRANSCRIBE_OK) {
      const vr::StreamState& st = l.session().stream;
      // -1 is resolved at the beginning of the stream, to a delay of 2 tokens and an interval of
      // 1000 ms; the state holds the resolved values.
      EXPECT_EQ(st.delay, c.delay == -1 ? 2 : c.delay);
      EXPECT_EQ(st.interval_ms, c.interval == -1 ? 1000 : c.interval);
      // The session's own delay has to follow the stream's, also when it changes from one case to
      // the next.
      EXPECT_EQ(l.session().ada_delay, st.delay);
    }
    // Run after refused cases too, so each case begins without a stream left by the one before.
    transcribe_stream_reset(l.raw_session());
  }
}

TEST(VoxtralRealtimeStream, ProcessesOncePerInterval) {
  Loaded l{TinyRealtime{}};
  // 500 ms are 8000 samples.
  const transcribe_voxtral_realtime_stream_ext ext = extension(-1, 500);
  ASSERT_EQ(l.begin(&ext), TRANSCRIBE_OK);
  const std::vector<float> audio = realtime_test::test_audio(1.0);
  const vr::StreamState& st = l.session().stream;
  // One sample short of the interval, so nothing may be processed yet.
  ASSERT_EQ(transcribe_stream_feed(l.raw_session(), audio.data(), 7999, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(st.consumed_mel, 0);
  EXPECT_EQ(st.last_pass_count, 0);
  // The 8000th sample completes the interval and starts the first pass.
  ASSERT_EQ(transcribe_stream_feed(l.raw_session(), audio.data() + 7999, 1, nullptr), TRANSCRIBE_OK);
  EXPECT_GT(st.consumed_mel, 0);
  const int64_t after_first = st.last_pass_count;
  EXPECT_GT(after_first, 0);
  // Brings the total to 15999, one short of the second interval, so the pass count has to stay.
  ASSERT_EQ(transcribe_stream_feed(l.raw_session(), audio.data() + 8000, 7999, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(st.last_pass_count, after_first);
  // The text so far: the prompt is complete after three audio tokens of audio.
  EXPECT_EQ(std::string(transcribe_full_text(l.raw_session())), "the cat sat");
  transcribe_stream_update update;
  transcribe_stream_update_init(&update);
  // Processes what is left without waiting for the interval to fill.
  ASSERT_EQ(transcribe_stream_finalize(l.raw_session(), &update), TRANSCRIBE_OK);
  EXPECT_EQ(std::string(transcribe_full_text(l.raw_session())), "the cat sat");
}

TEST(VoxtralRealtimeStream, StopsOnceAtThePositionCap) {
  TinyRealtime tiny = cycling_model();
  // Three seconds would make 150 + 45 = 195 audio tokens, so the stream reaches the cap well
  // before its audio ends.
  tiny.max_positions = 100;
  Loaded l(tiny);
  speech_test::LogCapture log;
  const transcribe_voxtral_realtime_stream_ext every_feed = extension(-1, 0);
  const std::string text = l.stream(realtime_test::test_audio(3.0), 1600, &every_feed);
  // Feeds keep coming after the cap is reached, and each is processed; the warning must still
  // appear only once.
  EXPECT_EQ(log.count_containing("voxtral_realtime: output truncated at the 100-token context cap"), 1u);
  EXPECT_EQ(l.session().stream.position, 100);
  // The prefill's token and one per position from 35 to 99.
  int words = 0;
  // Counts word starts: a character other than a space that is first or follows a space.
  for (size_t i = 0; i < text.size(); ++i) words += text[i] != ' ' && (i == 0 || text[i - 1] == ' ');
  // 100 - 35 + 1 = 66 words.
  EXPECT_EQ(words, 100 - realtime_test::prompt_length(tiny) + 1);
}

TEST(VoxtralRealtimeStream, TimingReportFollowsItsSwitch) {
  Loaded l{TinyRealtime{}};
  const std::vector<float> audio = realtime_test::test_audio(0.5);
  // "0" is set explicitly, so this checks that the value counts and not merely that the variable
  // exists.
  for (const char* value : {"0", "1"}) {
    SCOPED_TRACE(value);
    setenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING", value, 1);
    // A fresh capture in each round keeps the lines of one from counting in the other.
    speech_test::LogCapture log;
    l.stream(audio, 4000);
    const bool on = value[0] == '1';
    EXPECT_EQ(log.contains("[stream-timing] mel=", TRANSCRIBE_LOG_DEBUG), on);
    EXPECT_EQ(log.contains("[stream-mem] retained PCM=", TRANSCRIBE_LOG_DEBUG), on);
  }
  unsetenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING");
}

TEST(VoxtralRealtimeStream, ResetLeavesNoStream) {
  Loaded l{TinyRealtime{}};
  const std::vector<float> audio = realtime_test::test_audio(0.5);
  ASSERT_EQ(l.begin(nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_feed(l.raw_session(), audio.data(), 4000, nullptr), TRANSCRIBE_OK);
  transcribe_stream_reset(l.raw_session());
  // After a reset the delay is back to -1 and the encoder cache is released, so a feed without a
  // new begin is refused.
  EXPECT_EQ(l.session().stream.delay, -1);
  EXPECT_EQ(l.session().enc_kv.k, nullptr);
  EXPECT_EQ(transcribe_stream_feed(l.raw_session(), audio.data(), 4000, nullptr),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The same session can start a new stream after the reset, and nothing of the abandoned one
  // shows in its text.
  EXPECT_EQ(l.stream(audio, 3000), "the cat sat");
}

}  // namespace
