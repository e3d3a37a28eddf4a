// The batched run against one-by-one runs of the same utterances. The fake GPU computes
// on the CPU, so the batched path (one cross projection, one batched step graph) runs here.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/batch_outcomes.h"
#include "tests/speech/kit/fake_devices.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/models/canary/canary_fixture.h"

namespace {

using namespace canary_test;

// A copy of one utterance's result. It holds its own strings, so it stays as it was when the
// session runs again, which lets the tests compare a batch with later single runs.
struct Outcome {
  int32_t status;
  std::string text;
  std::string raw;
  bool valid;
  size_t segments;
};

// One model and one session, opened on fake devices or on the machine's own. The tests use `gpu`
// to choose between the batched path and the one-by-one path.
class Batch {
 public:
  explicit Batch(const TinyCanary& m, bool gpu) {
    // The fake devices must be in place before the model is loaded, because loading picks the
    // device. With `gpu` false the optional stays empty and nothing is replaced.
    if (gpu)
      fake_.emplace(std::vector<speech_test::FakeDevice>{{"FakeGPU", "fake gpu", 1, "Vulkan"},
                                                         {"CPU", "cpu", 0, "CPU"}});
    EXPECT_TRUE(write_gguf(m, dir_.file("m.gguf")));
    EXPECT_EQ(transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
    transcribe_session_params sp;
    // Fills in the defaults first; setting n_threads before this call would lose it.
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    EXPECT_EQ(transcribe_session_init(model_, &sp, &session_), TRANSCRIBE_OK);
  }
  ~Batch() {
    // The session goes first, since it was opened on the model and must not outlive it.
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }

  // Reads the session right after the run, whatever its status, so a failed run also yields an
  // outcome. Each call replaces the result of the previous one in the session.
  Outcome single(const std::vector<float>& a) {
    const int32_t st = transcribe_run(session_, a.data(), static_cast<int32_t>(a.size()), nullptr);
    return {st, transcribe_full_text(session_), transcribe_raw_text(session_), session_->valid,
            session_->segments.size()};
  }

  // Two kinds of status: `status` is that of the call as a whole, while each outcome carries its
  // own utterance's. The call can succeed although all its utterances failed.
  std::vector<Outcome> batch(const std::vector<std::vector<float>>& audio, int32_t& status) {
    status = speech_test::run_batch(session_, audio);
    std::vector<Outcome> out;
    for (const auto& r : session_->batch_results)
      out.push_back({r.status, r.text, r.raw_text, r.valid, r.segments.size()});
    return out;
  }

 private:
  // Declared first and therefore destroyed last: the destructor body frees the session and the
  // model while the fake devices still exist.
  std::optional<speech_test::ScopedFakeDevices> fake_;
  speech_test::TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

// The lengths differ on purpose, with the longest in the middle, so the batched path has to handle
// rows of unequal encoder length.
std::vector<std::vector<float>> utterances() {
  return {test_audio(0.6, 1), test_audio(1.3, 2), test_audio(0.9, 3)};
}

TEST(CanaryBatch, UtterancesEndingWithTheStopTokenMatchSingleRuns) {
  for (const bool gpu : {true, false}) {
    SCOPED_TRACE(gpu ? "batched path" : "one by one");
    Batch b(TinyCanary{}, gpu);
    int32_t status = -1;
    const std::vector<Outcome> got = b.batch(utterances(), status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
      // Runs on the same session after the batch. This is safe for `got`, which holds copies of
      // the batch results.
      const Outcome want = b.single(utterances()[i]);
      EXPECT_EQ(got[i].status, TRANSCRIBE_OK);
      EXPECT_EQ(got[i].text, want.text);
      EXPECT_EQ(got[i].raw, want.raw);
      EXPECT_EQ(got[i].text, "the cat sat");
    }
  }
}

// A decoder of random weights chooses by the audio: an utterance that reaches the stop
// token gets the single run's transcript; one cut by the context continues it (the batched
// decode may also use the context's last position).
TEST(CanaryBatch, BatchedDecodeFollowsEachUtterancesOwnAudio) {
  TinyCanary m;
  m.random_decoder = true;
  // A random decoder may never choose the stop token, so a short context bounds the decoding.
  m.max_position = 24;
  Batch b(m, true);
  int32_t status = -1;
  const std::vector<Outcome> got = b.batch(utterances(), status);
  ASSERT_EQ(status, TRANSCRIBE_OK);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> singles;
  for (size_t i = 0; i < got.size(); ++i) {
    const Outcome want = b.single(utterances()[i]);
    // An empty text is a prefix of everything, so without this check the prefix comparison below
    // could pass without testing anything.
    ASSERT_FALSE(want.raw.empty());
    if (want.status == TRANSCRIBE_OK) {
      EXPECT_EQ(got[i].raw, want.raw);
    } else {
      // A starts-with check: the batched text may be longer than the single run's, but a shorter
      // or different one fails.
      EXPECT_EQ(got[i].raw.compare(0, want.raw.size(), want.raw), 0) << got[i].raw << " vs " << want.raw;
    }
    EXPECT_EQ(got[i].status, want.status);
    EXPECT_TRUE(got[i].valid);
    singles.push_back(want.raw);
  }
  // At least one transcript must differ from the others. If all three were equal, a batch that
  // mixed up its utterances would pass unnoticed.
  EXPECT_FALSE(singles[0] == singles[1] && singles[1] == singles[2]);
}

TEST(CanaryBatch, PerUtteranceFailuresDoNotStopTheBatch) {
  struct Case {
    const char* name;
    bool gpu;
    int32_t pos_emb_max_len;
    std::vector<std::vector<float>> audio;
    std::vector<int32_t> statuses;
  };
  // The limit counts encoder frames of 8 x 160 samples. A limit of 10 allows 12800 samples, or 800
  // ms, so the 0.6 s clip passes and the 1.3 s clip does not; a limit of 2 allows 160 ms and
  // refuses both. The empty sample list stands for an utterance without audio.
  const std::vector<Case> cases = {
      {"missing_samples_batched",
       true,
       5000,
       {test_audio(0.6, 1), {}, test_audio(0.9, 3)},
       {TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_OK}},
      {"missing_samples_one_by_one",
       false,
       5000,
       {test_audio(0.6, 1), {}, test_audio(0.9, 3)},
       {TRANSCRIBE_OK, TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_OK}},
      {"one_too_long",
       true,
       10,
       {test_audio(0.6, 1), test_audio(1.3, 2)},
       {TRANSCRIBE_OK, TRANSCRIBE_ERR_INPUT_TOO_LONG}},
      {"all_too_long",
       true,
       2,
       {test_audio(0.6, 1), test_audio(1.3, 2)},
       {TRANSCRIBE_ERR_INPUT_TOO_LONG, TRANSCRIBE_ERR_INPUT_TOO_LONG}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyCanary m;
    m.pos_emb_max_len = c.pos_emb_max_len;
    Batch b(m, c.gpu);
    int32_t status = -1;
    const std::vector<Outcome> got = b.batch(c.audio, status);
    // The call as a whole reports success even when each utterance was refused.
    ASSERT_EQ(status, TRANSCRIBE_OK);
    // A refused utterance keeps its place in the results, so index i still belongs to input i.
    ASSERT_EQ(got.size(), c.statuses.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status, c.statuses[i]);
      EXPECT_EQ(got[i].text, c.statuses[i] == TRANSCRIBE_OK ? "the cat sat" : "");
    }
  }
}

// Two utterances run as one batch by the batched path and one by one; `check` sees each
// outcome with the path that gave it.
void expect_of_both_paths(const TinyCanary& m, const std::function<void(const Outcome&, bool gpu)>& check) {
  for (const bool gpu : {true, false}) {
    SCOPED_TRACE(gpu ? "batched path" : "one by one");
    Batch b(m, gpu);
    int32_t status = -1;
    const std::vector<Outcome> got = b.batch({test_audio(0.6, 1), test_audio(0.9, 2)}, status);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    // The path is passed on because the two paths deliberately report some outcomes differently.
    for (const Outcome& o : got) check(o, gpu);
  }
}

TEST(CanaryBatch, TruncatedUtterancesKeepTheirTextOnlyInTheBatchedPath) {
  TinyCanary m;
  // After the prompt the decoder alternates between kThe and kCat and never reaches kEos, so only
  // the full context can end the run.
  m.chain = {{kPnc, kThe}, {kThe, kCat}, {kCat, kThe}};
  m.max_position = 12;
  expect_of_both_paths(m, [](const Outcome& o, bool gpu) {
    EXPECT_EQ(o.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // The batched path returns the cut text as a valid record, while the one-by-one path reports
    // the same status with no text and no valid result.
    EXPECT_EQ(o.text.empty(), !gpu);
    EXPECT_EQ(o.valid, gpu);
  });
}

TEST(CanaryBatch, StopTokenFirstGivesAnEmptyValidRecordOnlyInTheBatchedPath) {
  TinyCanary m;
  // The prompt's last token leads straight to the stop token, so nothing is generated. Both paths
  // call that a success, but only the batched one records it, as one segment with empty text.
  m.chain = {{kPnc, kEos}};
  expect_of_both_paths(m, [](const Outcome& o, bool gpu) {
    EXPECT_EQ(o.status, TRANSCRIBE_OK);
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(o.valid, gpu);
    EXPECT_EQ(o.segments, gpu ? 1u : 0u);
  });
}

}  // namespace
