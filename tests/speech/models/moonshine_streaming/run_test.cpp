// Offline and batched transcription: designed decoders followed to their end, the token
// budget, a random network against the reference's greedy decoding, batched runs equal to
// one-by-one runs, and audio beyond the position table, which the stated window follows, refused.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/include/transcribe.h"
#include "speech/models/moonshine_streaming/runners.h"
#include "tests/speech/kit/batch_pointers.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/model_identity.h"
#include "tests/speech/models/moonshine/moonshine_fixture.h"
#include "tests/speech/models/moonshine_streaming/loaded.h"
#include "tests/speech/models/moonshine_streaming/reference.h"

namespace {

using moonshine_test::Decoder;
using streaming_test::LoadedStreaming;
using streaming_test::TinyStreaming;
namespace mss = transcribe::moonshine_streaming;

// Starts from the tiny model and swaps in a decoder with a known output. The position count bounds
// both the audio length and the number of tokens.
TinyStreaming designed(Decoder decoder, int max_positions = 64) {
  TinyStreaming m;
  m.decoder.decoder = decoder;
  m.max_positions = max_positions;
  return m;
}

// 50 encoder frames of 4 * 80 samples are one second at 16 kHz and give 30 tokens. A cap of 448
// leaves that alone; a cap of 25 replaces it.
TEST(StreamingBudget, FollowsTheAudioAndThePositionCap) {
  mss::MoonshineStreamingHParams hp;
  hp.frame_len = 80;
  hp.max_position_embeddings = 448;
  EXPECT_EQ(mss::token_budget(hp, 50), 30);
  hp.max_position_embeddings = 25;
  EXPECT_EQ(mss::token_budget(hp, 50), 25);
}

TEST(StreamingRun, DesignedChainIsFollowedToItsEnd) {
  LoadedStreaming loaded(designed(Decoder::kChain));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const std::vector<float> audio = moonshine_test::test_audio(250);
  ASSERT_EQ(transcribe_run(loaded.session, audio.data(), 250, nullptr), TRANSCRIBE_OK);
  // The full text drops the leading space that the raw text and the single tokens keep. The final
  // period is a token of its own, which makes seven.
  EXPECT_STREQ(transcribe_full_text(loaded.session), "the cat sat on a mat.");
  EXPECT_STREQ(transcribe_raw_text(loaded.session), " the cat sat on a mat.");
  EXPECT_EQ(loaded.session->tokens.size(), 7u);
  EXPECT_EQ(loaded.session->tokens[1].text, " cat");
  ASSERT_EQ(loaded.session->segments.size(), 1u);
  EXPECT_EQ(loaded.session->segments[0].aux1, 7);
  EXPECT_EQ(loaded.mss().kv.T_enc, 8);  // 250 samples padded to 256: 32 input frames
}

// 128 samples are 16 input frames and 4 encoder frames, which fit the 5 positions. The audio is
// therefore accepted and the cap takes effect in decoding, where the five tokens produced so far
// are kept as text despite the error status.
TEST(StreamingRun, BudgetTruncatesAndNamesTheCap) {
  LoadedStreaming loaded(designed(Decoder::kChain, 5));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  speech_test::LogCapture log;
  const std::vector<float> audio = moonshine_test::test_audio(128);
  ASSERT_EQ(transcribe_run(loaded.session, audio.data(), 128, nullptr), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_STREQ(transcribe_full_text(loaded.session), "the cat sat on a");
  EXPECT_TRUE(log.contains("output truncated at 5 tokens \xE2\x80\x94 decode reached the position cap (5)"));
}

// A random network may or may not produce the end token within its budget, so the expected status
// comes from the reference as well.
TEST(StreamingRun, RandomNetworkDecodesAsTheReference) {
  TinyStreaming m;
  m.pad_head_multiple = 16;
  LoadedStreaming loaded(m);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const std::vector<float> audio = moonshine_test::test_audio(40 * 8, 5);
  const transcribe_status st = transcribe_run(loaded.session, audio.data(), 40 * 8, nullptr);
  // The reference starts at position 0, since an offline run covers the audio from its beginning.
  const auto adapted = streaming_test::reference_adapter(
      loaded.ms(), streaming_test::reference_encoder(loaded.ms(), audio), 0);
  bool ended = false;
  // The budget is asked for 10 encoder frames: 320 samples are 40 input frames, then 20, then 10.
  const std::vector<int32_t> ids = moonshine_test::reference_decoder_greedy(
      streaming_test::decoder_view(loaded.ms()), adapted, moonshine_test::kStart, moonshine_test::kEos,
      mss::token_budget(loaded.ms().hparams, 10), &ended);
  // Decoding the reference ids with the model's own tokenizer limits the comparison to the network
  // and the greedy choice. The leading space is removed to match the full text.
  std::string want = loaded.ms().tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
  if (!want.empty() && want[0] == ' ') want.erase(0, 1);
  EXPECT_EQ(st, ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(std::string(transcribe_full_text(loaded.session)), want);
}

// Each position covers 32 samples. The same buffer serves both runs: 960 samples fill the 30
// positions exactly, and 992 need a 31st.
TEST(StreamingRun, AudioBeyondThePositionTableIsRefused) {
  LoadedStreaming loaded(designed(Decoder::kChain, 30));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  const std::vector<float> audio = moonshine_test::test_audio(31 * 32);
  EXPECT_EQ(transcribe_run(loaded.session, audio.data(), 30 * 32, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_run(loaded.session, audio.data(), 31 * 32, nullptr), TRANSCRIBE_ERR_INPUT_TOO_LONG);
}

// The stated window is the longest audio the adapter's position table holds: audio of that
// length runs, one encoder frame more is refused as too long, so a caller splitting at the
// window is never refused. Frames of 8 samples give a whole number of milliseconds per
// position, frames of 5 do not.
TEST(StreamingRun, TheStatedWindowIsWhatThePositionTableHolds) {
  struct Case {
    int frame_len;
    int positions;
    uint64_t window_ms;
  };
  // Thirty positions of 32 samples are 960 samples, exactly 60 ms. Thirty-one positions of 20
  // samples are 620 samples or 38.75 ms, which is stated as 38 so that the window stays inside the
  // table.
  for (const Case c : {Case{8, 30, 60}, Case{5, 31, 38}}) {
    SCOPED_TRACE(c.frame_len);
    TinyStreaming m = designed(Decoder::kChain, c.positions);
    m.frame_len = c.frame_len;
    LoadedStreaming loaded(m);
    ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
    const transcribe_capabilities caps = speech_test::capabilities_of(loaded.model);
    EXPECT_EQ(caps.max_audio_ms, c.window_ms);
    // For the second case this is 608 samples, padded to 610: 122 input frames, then 61, then 31
    // encoder frames, exactly the table. One encoder frame more gives 628, padded to 630, and
    // needs 32.
    const auto window = static_cast<int32_t>(caps.max_audio_ms * 16);
    const int32_t frame = 4 * c.frame_len;
    const std::vector<float> audio = moonshine_test::test_audio(window + frame);
    EXPECT_EQ(transcribe_run(loaded.session, audio.data(), window, nullptr), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(loaded.session), "the cat sat on a mat.");
    EXPECT_EQ(transcribe_run(loaded.session, audio.data(), window + frame, nullptr),
              TRANSCRIBE_ERR_INPUT_TOO_LONG);
  }
}

// The callback asks to stop at its first call, so the run has to end with the abort status and an
// empty text, not with a partial result.
TEST(StreamingRun, AbortBeforeTheAdapterLeavesNoText) {
  LoadedStreaming loaded(designed(Decoder::kChain));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  loaded.session->abort_callback = [](void*) { return true; };
  const std::vector<float> audio = moonshine_test::test_audio(256);
  EXPECT_EQ(transcribe_run(loaded.session, audio.data(), 256, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_STREQ(transcribe_full_text(loaded.session), "");
}

using Batch = speech_test::AudioBatch;

// Utterances of different lengths, one without samples.
Batch make_batch() {
  // The lengths are 200, 290, 380 and 470 samples. None is a multiple of the 8-sample frame except
  // the first, so padding and unequal encoder lengths both occur within one batch.
  std::vector<std::vector<float>> audio;
  for (int i = 0; i < 4; ++i)
    audio.push_back(moonshine_test::test_audio(200 + 90 * i, static_cast<uint32_t>(i + 1)));
  Batch b(std::move(audio));
  // Clears the pointer alone; the audio list keeps four entries, so indexes still line up with the
  // results.
  b.pointers[1] = nullptr;
  return b;
}

// The parameter picks the path: true makes the model report a GPU so that the batch is computed
// together, false leaves it on the CPU path.
class StreamingBatch : public ::testing::TestWithParam<bool> {};

TEST_P(StreamingBatch, EqualsOneByOne) {
  TinyStreaming m;
  // The longest utterance, 470 samples, comes to 59 input frames and 15 encoder frames, well
  // within 40 positions.
  m.max_positions = 40;
  LoadedStreaming loaded(m);
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  if (GetParam()) loaded.take_gpu_paths();
  Batch b = make_batch();
  // A random network runs to the cap: the batch's cap is the position table, so the single
  // runs are compared over the same number of tokens.
  std::vector<std::string> alone;
  std::vector<transcribe_status> ended;
  for (size_t i = 0; i < b.audio.size(); ++i) {
    if (b.pointers[i] == nullptr) {
      // Placeholders keep both lists aligned with the batch, so that index i means the same
      // utterance in each.
      alone.emplace_back();
      ended.push_back(TRANSCRIBE_ERR_INVALID_ARGUMENT);
      continue;
    }
    ended.push_back(transcribe_run(loaded.session, b.pointers[i], b.counts[i], nullptr));
    // Copied into a string, so the comparison does not rely on session text surviving the later
    // runs.
    alone.emplace_back(transcribe_full_text(loaded.session));
  }
  // The call as a whole succeeds even though one utterance has no samples; that error is reported
  // in the utterance's own result.
  ASSERT_EQ(mss::run_batch(loaded.session, b.pointers.data(), b.counts.data(), 4, nullptr), TRANSCRIBE_OK);
  const auto& results = loaded.session->batch_results;
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    if (b.pointers[i] == nullptr) {
      EXPECT_EQ(results[i].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
      continue;
    }
    // The batch may decode further than a single run whose budget was smaller, so the single text
    // has to be a prefix of the batch text.
    EXPECT_EQ(results[i].text.substr(0, alone[i].size()), alone[i]);
    // A single run that reached its end token was not cut by a budget, so here the whole text has
    // to agree, not just its beginning.
    if (ended[i] == TRANSCRIBE_OK) {
      EXPECT_EQ(results[i].text, alone[i]);
      EXPECT_EQ(results[i].status, TRANSCRIBE_OK);
    }
  }
}

// The chain of seven tokens ends well before the cap of 40, so every utterance with samples can be
// checked for its complete text, whatever its length.
TEST_P(StreamingBatch, DesignedChainsEndTogether) {
  LoadedStreaming loaded(designed(Decoder::kChain, 40));
  ASSERT_EQ(loaded.status, TRANSCRIBE_OK);
  if (GetParam()) loaded.take_gpu_paths();
  Batch b = make_batch();
  ASSERT_EQ(mss::run_batch(loaded.session, b.pointers.data(), b.counts.data(), 4, nullptr), TRANSCRIBE_OK);
  const auto& results = loaded.session->batch_results;
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < results.size(); ++i) {
    // The status of the utterance without samples is checked in EqualsOneByOne.
    if (b.pointers[i] == nullptr) continue;
    EXPECT_EQ(results[i].status, TRANSCRIBE_OK);
    EXPECT_EQ(results[i].text, "the cat sat on a mat.");
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamingBatch, ::testing::Values(false, true), [](const auto& test_case) {
  return std::string(test_case.param ? "Batched" : "Serial");
});

}  // namespace
