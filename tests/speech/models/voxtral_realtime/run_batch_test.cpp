// Batched transcription against one-by-one runs of the same clips: the batched path (one
// encoder graph, one prefill and lock-step greedy steps) decodes plainly where the run
// slot decodes speculatively, and both give the same texts; clips that cannot be decoded
// keep their status without stopping the others; the serial path's own results.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "speech/include/transcribe.h"
#include "speech/models/voxtral_realtime/model.h"
#include "speech/models/voxtral_realtime/run.h"
#include "speech/models/voxtral_realtime/session.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/loaded_session.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/voxtral_realtime/loaded.h"
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"

namespace {

using realtime_test::TinyRealtime;

using Loaded = realtime_test::LoadedRealtime;

// Three clips of unequal length, so a batch has to handle rows that end at different points. At 50
// audio tokens a second plus 45 of padding they make 90 (45 + 45), 115 (70 + 45) and 70 (25 + 45)
// tokens.
std::vector<std::vector<float>> clips() {
  return {realtime_test::test_audio(0.9, 3), realtime_test::test_audio(1.4, 4),
          realtime_test::test_audio(0.5, 5)};
}

TEST(VoxtralRealtimeBatch, BatchedTextsEqualOneByOneRuns) {
  TinyRealtime tiny;
  tiny.random_decoder = true;
  tiny.matrix_type = GGML_TYPE_F32;
  Loaded l(tiny);
  const std::vector<std::vector<float>> audio = clips();
  std::vector<std::string> serial;
  for (const auto& clip : audio) serial.push_back(l.offline(clip));
  ASSERT_EQ(l.batch(audio), TRANSCRIBE_OK);
  // A reference into the session, so it shows the results of the latest batch; the serial texts
  // above are copies and stay as they were.
  const auto& results = l.session().batch_results;
  ASSERT_EQ(results.size(), audio.size());
  // Three rows in the batched cache show that the batched path ran, since a fallback to serial
  // runs would give equal texts too.
  EXPECT_EQ(l.session().kv_batched_n, 3);
  for (size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].status, TRANSCRIBE_OK);
    EXPECT_FALSE(results[i].text.empty());
    EXPECT_EQ(results[i].text, serial[i]);
    EXPECT_TRUE(results[i].valid);
    ASSERT_EQ(results[i].segments.size(), 1u);
    // Widened to 64 bits before the multiplication; 14400 samples give 14400 * 1000 / 16000 = 900
    // ms.
    EXPECT_EQ(results[i].segments[0].t1_ms, static_cast<int64_t>(audio[i].size()) * 1000 / 16000);
  }
}

TEST(VoxtralRealtimeBatch, AClipWithoutSamplesKeepsItsStatus) {
  Loaded l{TinyRealtime{}};
  // A true flag marks its clip as unusable. The call as a whole still returns OK, so a caller has
  // to look at each result's status.
  ASSERT_EQ(l.batch(clips(), {false, true, false}), TRANSCRIBE_OK);
  const auto& results = l.session().batch_results;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].text, "the cat sat");
  EXPECT_EQ(results[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(results[1].text.empty());
  EXPECT_FALSE(results[1].valid);
  EXPECT_EQ(results[2].text, "the cat sat");
}

TEST(VoxtralRealtimeBatch, AClipAtThePositionCapIsRefusedAlone) {
  TinyRealtime tiny;
  tiny.max_positions = 90;  // the clips make 90, 115 and 70 audio tokens
  Loaded l(tiny);
  // The capture has to exist before the batch runs, because the refusals are logged during it.
  speech_test::LogCapture log;
  ASSERT_EQ(l.batch(clips()), TRANSCRIBE_OK);
  const auto& results = l.session().batch_results;
  ASSERT_EQ(results.size(), 3u);
  // A count equal to the cap is refused too: clip 0 makes 90 tokens against a cap of 90. Only the
  // 70-token clip is decoded.
  EXPECT_EQ(results[0].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_EQ(results[2].text, "the cat sat");
  EXPECT_TRUE(log.contains("voxtral_realtime run_batch: utterance 1 input too long", TRANSCRIBE_LOG_ERROR));
  EXPECT_TRUE(
      log.contains("utterance 0 input too long \xE2\x80\x94 90 audio tokens exceed the model's 90-token"));
  EXPECT_TRUE(log.contains("115 audio tokens exceed the model's 90-token absolute position cap"));
}

TEST(VoxtralRealtimeBatch, EveryClipInactiveGivesStatusesOnly) {
  Loaded l{TinyRealtime{}};
  ASSERT_EQ(l.batch(clips(), {true, true, true}), TRANSCRIBE_OK);
  const auto& results = l.session().batch_results;
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    // With no clip left to decode, the batch still returns one result per clip, in place, and
    // succeeds.
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(r.segments.empty());
  }
}

TEST(VoxtralRealtimeBatch, SerialPathWithoutTheFlashDecoderOrForOneClip) {
  Loaded l{TinyRealtime{}};
  const std::vector<std::vector<float>> audio = clips();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // Each pass has one reason for the serial path: pass 0 keeps the flash decoder but brings a
    // single clip, pass 1 brings all three clips with the flash decoder off.
    l.session().decoder_use_flash = pass == 0;
    const std::vector<std::vector<float>> chosen =
        pass == 0 ? std::vector<std::vector<float>>{audio[0]} : audio;
    ASSERT_EQ(l.batch(chosen), TRANSCRIBE_OK);
    // A null tensor here means that no batched cache was allocated, which tells the serial path
    // from the batched one.
    EXPECT_EQ(l.session().kv_batched.k, nullptr);
    const auto& results = l.session().batch_results;
    ASSERT_EQ(results.size(), chosen.size());
    for (size_t i = 0; i < chosen.size(); ++i) {
      EXPECT_EQ(results[i].text, "the cat sat");
      ASSERT_EQ(results[i].segments.size(), 1u);
      EXPECT_EQ(results[i].segments[0].t1_ms, static_cast<int64_t>(chosen[i].size()) * 1000 / 16000);
    }
  }
}

}  // namespace
