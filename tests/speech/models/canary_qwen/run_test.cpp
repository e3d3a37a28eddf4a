// Transcription through the canary_qwen run and run_batch slots on tiny models: designed
// chains of tokens (ending, never ending, ending at once), the context limit, aborts, and
// batched runs against one-by-one runs of the same utterances.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/canary_qwen/hparams.h"
#include "speech/models/canary_qwen/model.h"
#include "tests/speech/kit/batch_outcomes.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/mel_features.h"
#include "tests/speech/models/canary_qwen/loaded.h"

namespace {

using canary_qwen_test::letter;
using canary_qwen_test::Loaded;
using canary_qwen_test::test_audio;
using canary_qwen_test::TinyCanaryQwen;
namespace t = canary_qwen_test;
namespace cq = transcribe::canary_qwen;

struct Outcome {
  int32_t status;
  std::string text;
  bool valid;
  size_t segments;
};

Outcome single(transcribe_session* s, const std::vector<float>& a) {
  const int32_t st = transcribe_run(s, a.data(), static_cast<int32_t>(a.size()), nullptr);
  return {st, transcribe_full_text(s), s->valid, s->segments.size()};
}

std::vector<Outcome> batch(transcribe_session* s, const std::vector<std::vector<float>>& audio,
                           int32_t& status) {
  status = speech_test::run_batch(s, audio, nullptr);
  std::vector<Outcome> out;
  for (const auto& r : s->batch_results) out.push_back({r.status, r.text, r.valid, r.segments.size()});
  return out;
}

// T_prompt of an utterance of `samples` samples.
int32_t prompt_length(const cq::CanaryQwenModel& m, const std::vector<float>& audio) {
  int frames = 0;
  speech_test::band_major_features(*m.frontend, audio, frames);
  return static_cast<int32_t>(m.prompt_prefix.size() + m.prompt_suffix.size()) + cq::encoder_frames(frames);
}

TEST(CanaryQwenRun, DesignedChainGivesItsTextAndOneSegment) {
  Loaded l(TinyCanaryQwen{});
  const std::vector<float> audio = test_audio(0.7);
  const Outcome got = single(l.raw_session(), audio);
  EXPECT_EQ(got.status, TRANSCRIBE_OK);
  EXPECT_EQ(got.text, " the cat sat");
  EXPECT_EQ(std::string(transcribe_raw_text(l.raw_session())), " the cat sat");
  ASSERT_EQ(got.segments, 1u);
  EXPECT_EQ(l.session().segments[0].t0_ms, 0);
  EXPECT_EQ(l.session().segments[0].t1_ms, 700);
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.raw_session()), TRANSCRIBE_TIMESTAMPS_NONE);
}

TEST(CanaryQwenRun, EndTokenFirstGivesAnEmptyText) {
  TinyCanaryQwen m;
  m.chain = {};
  Loaded l(m);
  const Outcome got = single(l.raw_session(), test_audio(0.4));
  EXPECT_EQ(got.status, TRANSCRIBE_OK);
  EXPECT_EQ(got.text, "");
  EXPECT_TRUE(got.valid);
}

TEST(CanaryQwenRun, NeverEndingChainStopsAtTheBudgetWithItsText) {
  TinyCanaryQwen m;
  m.chain = {{letter('\n'), t::kThe}, {t::kThe, t::kCat}, {t::kCat, t::kSat}, {t::kSat, t::kCat}};
  Loaded l(m);
  speech_test::LogCapture log;
  const Outcome got = single(l.raw_session(), test_audio(0.4));
  EXPECT_EQ(got.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_TRUE(got.valid);
  EXPECT_TRUE(l.session().truncated);
  EXPECT_TRUE(log.contains("canary_qwen run: output truncated at 256 tokens", TRANSCRIBE_LOG_WARN));
  std::string want = " the";
  for (int i = 1; i < 256; ++i) want += i % 2 == 1 ? " cat" : " sat";
  EXPECT_EQ(got.text, want);
}

TEST(CanaryQwenRun, PromptPlusReserveMustFitTheContext) {
  const std::vector<float> audio = test_audio(0.5);
  int32_t T_prompt = 0;
  {
    Loaded probe(TinyCanaryQwen{});
    T_prompt = prompt_length(probe.model(), audio);
  }
  Loaded fits(TinyCanaryQwen{}, TRANSCRIBE_FLASH_OFF, T_prompt + 256);
  EXPECT_EQ(single(fits.raw_session(), audio).status, TRANSCRIBE_OK);
  Loaded tight(TinyCanaryQwen{}, TRANSCRIBE_FLASH_OFF, T_prompt + 255);
  speech_test::LogCapture log;
  const Outcome got = single(tight.raw_session(), audio);
  EXPECT_EQ(got.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_FALSE(got.valid);
  EXPECT_TRUE(log.contains("canary_qwen run: input too long \xE2\x80\x94"));
  EXPECT_TRUE(log.contains("within the " + std::to_string(T_prompt + 255) + "-token context (need " +
                           std::to_string(T_prompt + 256) + ")"));
}

TEST(CanaryQwenRun, AbortBeforeTheRunStopsIt) {
  Loaded l(TinyCanaryQwen{});
  l.session().abort_callback = [](void*) { return true; };
  const std::vector<float> audio = test_audio(0.3);
  EXPECT_EQ(transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.session().aborted);
}

std::vector<std::vector<float>> utterances() {
  return {test_audio(0.6, 1), test_audio(1.3, 2), test_audio(0.9, 3)};
}

TEST(CanaryQwenBatch, BatchedTextsEqualOneByOneTexts) {
  for (const bool random : {false, true}) {
    SCOPED_TRACE(random ? "random decoder" : "designed chain");
    TinyCanaryQwen m;
    m.random_decoder = random;
    Loaded l(m, TRANSCRIBE_FLASH_AUTO);
    ASSERT_TRUE(l.session().decoder_use_flash);
    int32_t status = -1;
    const std::vector<Outcome> got = batch(l.raw_session(), utterances(), status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
      const Outcome want = single(l.raw_session(), utterances()[i]);
      EXPECT_EQ(got[i].status, want.status) << i;
      EXPECT_EQ(got[i].text, want.text) << i;
      EXPECT_TRUE(got[i].valid);
      EXPECT_EQ(got[i].segments, 1u);
      if (!random) {
        EXPECT_EQ(got[i].text, " the cat sat");
      }
    }
  }
}

TEST(CanaryQwenBatch, ATooLongUtteranceFailsAloneAndEmptyOnesAreRefused) {
  const std::vector<float> shortone = test_audio(0.4, 4), longone = test_audio(2.0, 5);
  int32_t T_short = 0;
  {
    Loaded probe(TinyCanaryQwen{});
    T_short = prompt_length(probe.model(), shortone);
  }
  Loaded l(TinyCanaryQwen{}, TRANSCRIBE_FLASH_AUTO, T_short + 256);
  speech_test::LogCapture log;
  int32_t status = -1;
  std::vector<Outcome> got = batch(l.raw_session(), {longone, shortone, {}}, status);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_EQ(got[0].text, "");
  EXPECT_TRUE(log.contains("canary_qwen run_batch: utterance 0 input too long"));
  EXPECT_EQ(got[1].status, TRANSCRIBE_OK);
  EXPECT_EQ(got[1].text, " the cat sat");
  EXPECT_EQ(got[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  got = batch(l.raw_session(), {{}, {}}, status);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  ASSERT_EQ(got.size(), 2u);
  for (const Outcome& o : got) EXPECT_EQ(o.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(CanaryQwenBatch, TruncatedUtterancesKeepTheirTextOnBothPaths) {
  TinyCanaryQwen m;
  m.chain = {{letter('\n'), t::kThe}, {t::kThe, t::kCat}, {t::kCat, t::kSat}, {t::kSat, t::kCat}};
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial" : "batched");
    if (serial) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    Loaded l(m, TRANSCRIBE_FLASH_AUTO);
    unsetenv("TRANSCRIBE_NO_FLASH");
    EXPECT_EQ(l.session().decoder_use_flash, !serial);
    int32_t status = -1;
    const std::vector<Outcome> got = batch(l.raw_session(), {test_audio(0.3, 6), test_audio(0.5, 7)}, status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), 2u);
    for (const Outcome& o : got) {
      EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
      EXPECT_EQ(o.text.rfind(" the cat sat cat", 0), 0u);
      EXPECT_EQ(o.text.size(), 4u * 256);
    }
  }
}

}  // namespace
