// The moss paths that trade one graph for several: the prompt prefilled in chunks against
// the single-shot prefill, and the batched run's serial fallbacks against one-by-one runs, on
// a random decoder whose tokens follow every number the prefill leaves in the cache.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/moss/encoder.h"
#include "speech/models/moss/transcript.h"
#include "tests/speech/kit/batch_outcomes.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/models/moss/loaded.h"

namespace {

using moss_test::Loaded;
using moss_test::test_audio;
using moss_test::TinyMoss;

struct Outcome {
  int32_t status;
  std::string raw;
};

TinyMoss random_decoder() {
  TinyMoss m;
  m.random_decoder = true;
  return m;
}

Outcome run_once(Loaded& l, const std::vector<float>& audio) {
  const int32_t st =
      transcribe_run(l.raw_session(), audio.data(), static_cast<int32_t>(audio.size()), nullptr);
  return {st, l.session().raw_text};
}

int32_t prompt_tokens(const transcribe::moss::MossHParams& hp, int64_t samples) {
  std::vector<int32_t> tokens, positions;
  transcribe::moss::build_prompt(hp, transcribe::moss::audio_token_count(samples, hp), tokens, positions);
  return static_cast<int32_t>(tokens.size());
}

TEST(MossPrefill, ChunksGiveTheTokensOfTheSingleShot) {
  Loaded l(random_decoder());
  const std::vector<float> audio = test_audio(1.0);
  const Outcome whole = run_once(l, audio);
  ASSERT_FALSE(whole.raw.empty());  // the comparison would prove nothing on empty text
  const int32_t T = prompt_tokens(l.model().hparams, static_cast<int64_t>(audio.size()));
  ASSERT_GT(T, 8);
  // Chunk lengths: one chunk of T (the single shot), L + 1 tokens as L and 1, chunks of 7, of 1.
  const struct {
    int32_t chunk;
    int32_t chunks;  // 0: the single shot
  } cases[] = {{T, 0}, {T - 1, 2}, {7, (T + 6) / 7}, {1, T}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    const speech_test::ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", std::to_string(c.chunk).c_str());
    speech_test::LogCapture log;
    const Outcome got = run_once(l, audio);
    EXPECT_EQ(got.status, whole.status);
    EXPECT_EQ(got.raw, whole.raw);
    if (c.chunks == 0) {
      EXPECT_FALSE(log.contains("moss prefill: "));
    } else {
      EXPECT_TRUE(log.contains("moss prefill: " + std::to_string(T) + " tokens in " +
                               std::to_string(c.chunks) + " chunks of " + std::to_string(c.chunk)));
    }
  }
}

std::vector<Outcome> run_batch(Loaded& l, const std::vector<std::vector<float>>& audio, int32_t& status) {
  transcribe_session* s = l.raw_session();
  status = speech_test::run_batch(s, audio);
  std::vector<Outcome> out;
  for (const auto& r : s->batch_results) out.push_back({r.status, r.raw_text});
  return out;
}

TEST(MossBatch, SerialFallbacksGiveTheTextsOfOneByOneRuns) {
  const std::vector<float> a = test_audio(0.6, 1), b = test_audio(1.1, 3);
  const struct {
    const char* name;
    const char* env;  // set, when given, while the session is made and the runs run
    const char* value;
    std::vector<std::vector<float>> audio;
    const char* logged;  // a debug line that tells the path taken, or null
  } cases[] = {
      {"flash attention off", "TRANSCRIBE_NO_FLASH", "1", {a, {}, b}, nullptr},
      {"a prompt beyond the prefill chunk",
       "TRANSCRIBE_PREFILL_CHUNK",
       "8",
       {a, {}, b},
       "running the batch serially so prefill can chunk"},
      {"one utterance", nullptr, nullptr, {b}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto env = c.env != nullptr ? std::make_unique<speech_test::ScopedEnv>(c.env, c.value) : nullptr;
    Loaded l(random_decoder());
    speech_test::LogCapture log;
    int32_t status = -1;
    const std::vector<Outcome> got = run_batch(l, c.audio, status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), c.audio.size());
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged, TRANSCRIBE_LOG_DEBUG));
    }
    for (size_t i = 0; i < c.audio.size(); ++i) {
      if (c.audio[i].empty()) {
        EXPECT_EQ(got[i].status, TRANSCRIBE_ERR_INVALID_ARGUMENT) << i;
        EXPECT_EQ(got[i].raw, "") << i;
        continue;
      }
      const Outcome want = run_once(l, c.audio[i]);
      EXPECT_FALSE(want.raw.empty()) << i;
      EXPECT_EQ(got[i].status, want.status) << i;
      EXPECT_EQ(got[i].raw, want.raw) << i;
    }
  }
}

}  // namespace
