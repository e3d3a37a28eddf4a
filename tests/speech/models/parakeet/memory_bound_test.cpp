// The memory bound on parakeet's batched run and on both streaming modes: a graph that would
// not fit the memory a process may use is refused before the scheduler allocates it, with
// status 7 and the message that names the run and the limit.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/memory_refusal.h"
#include "tests/speech/kit/scoped_env.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"
#include "tests/speech/models/parakeet/stream_models.h"

namespace {

using namespace parakeet_test;

constexpr int kLimitMiB = 1;

// Runs the audio through the session one way; the status of the call that met the bound.
using Pass =
    std::function<transcribe_status(transcribe_model*, transcribe_session*, const std::vector<float>&)>;

transcribe_status batch_of_two(transcribe_model* model, transcribe_session* session,
                               const std::vector<float>& audio) {
  const float* samples[2] = {audio.data(), audio.data()};
  const int32_t counts[2] = {static_cast<int32_t>(audio.size()), static_cast<int32_t>(audio.size())};
  return model->ops->run_batch(session, samples, counts, 2, nullptr);
}

transcribe_status streamed(transcribe_model*, transcribe_session* session, const std::vector<float>& audio) {
  const transcribe_status begun = transcribe_stream_begin(session, nullptr, nullptr);
  if (begun != TRANSCRIBE_OK) return begun;
  return transcribe_stream_feed(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
}

// Wide enough subsampling that even one chunk's graph outgrows a mebibyte.
TinyParakeet wide(TinyParakeet m) {
  m.mels = 128;
  m.channels = 256;
  return m;
}

struct BoundCase {
  const char* name;
  TinyParakeet model;
  double seconds;
  const char* who;
  Pass pass;
};

void PrintTo(const BoundCase& c, std::ostream* os) {
  *os << c.name;
}

// The case's model loaded with one session on it, and the case's audio.
class WithCaseModel : public ::testing::TestWithParam<BoundCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(write_gguf(GetParam().model, dir_.file("m.gguf")));
    ASSERT_EQ(transcribe_model_load_file(dir_.file("m.gguf").c_str(), nullptr, &model_), TRANSCRIBE_OK);
    ASSERT_EQ(transcribe_session_init(model_, nullptr, &session_), TRANSCRIBE_OK);
    audio_ = test_audio(GetParam().seconds);
  }
  void TearDown() override {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
  }
  transcribe_status pass() { return GetParam().pass(model_, session_, audio_); }

  speech_test::TempDir dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
  std::vector<float> audio_;
};

class ParakeetMemoryBound : public WithCaseModel {};

TEST_P(ParakeetMemoryBound, AGraphBeyondItIsRefusedBeforeAllocation) {
  const speech_test::ScopedEnv limit("TRANSCRIBE_MEMORY_LIMIT_MB", std::to_string(kLimitMiB).c_str());
  speech_test::LogCapture log;
  EXPECT_EQ(pass(), TRANSCRIBE_ERR_OUT_OF_MEMORY);
  speech_test::expect_memory_refusal(log, GetParam().who, kLimitMiB, session_->sched);
}

INSTANTIATE_TEST_SUITE_P(Runs, ParakeetMemoryBound,
                         ::testing::Values(BoundCase{"batch", TinyParakeet{}, 60.0, "parakeet run_batch",
                                                     batch_of_two},
                                           BoundCase{"cache_aware_stream", wide(cache_aware_model()), 1.0,
                                                     "parakeet stream", streamed},
                                           BoundCase{"buffered_stream", wide(buffered_model()), 1.0,
                                                     "parakeet buffered", streamed}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A stream measures each shape of its chunk graphs once: chunks of a shape that fitted are
// not measured again (a bound that shrinks mid-stream does not stop them), while the next
// stream measures afresh and is refused.
class ParakeetStreamMemoryBound : public WithCaseModel {};

TEST_P(ParakeetStreamMemoryBound, ChunkShapesAreMeasuredOncePerStream) {
  const char* who = GetParam().who;
  ASSERT_EQ(pass(), TRANSCRIBE_OK);
  {
    const speech_test::ScopedEnv limit("TRANSCRIBE_MEMORY_LIMIT_MB", std::to_string(kLimitMiB).c_str());
    speech_test::LogCapture log;
    EXPECT_EQ(transcribe_stream_feed(session_, audio_.data(), static_cast<int32_t>(audio_.size()), nullptr),
              TRANSCRIBE_OK);
    EXPECT_FALSE(log.contains(who, TRANSCRIBE_LOG_ERROR));
  }
  ASSERT_EQ(transcribe_stream_finalize(session_, nullptr), TRANSCRIBE_OK);
  const speech_test::ScopedEnv limit("TRANSCRIBE_MEMORY_LIMIT_MB", std::to_string(kLimitMiB).c_str());
  speech_test::LogCapture log;
  EXPECT_EQ(pass(), TRANSCRIBE_ERR_OUT_OF_MEMORY);
  speech_test::expect_memory_refusal_message(log, who, kLimitMiB);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ParakeetStreamMemoryBound,
    ::testing::Values(BoundCase{"cache_aware", wide(cache_aware_model()), 2.0, "parakeet stream", streamed},
                      BoundCase{"buffered", wide(buffered_model()), 2.0, "parakeet buffered", streamed}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
