// A session with the automatic thread count (what the application uses) chooses its threads as
// each run starts, from the cores it may use and the tasks runnable on them then, in every
// family: a run on one core computes on one thread rather than the hardware count. A family's
// one-token step graphs take the count that computes a step of their size fastest.

#include <sched.h>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"
#include "tests/speech/kit/loaded_model.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/families/family_fixtures.h"

namespace {

using speech_test::FamilyFixture;

// Pins the calling thread to the first core it may use, for the object's life.
class OnOneCore {
 public:
  OnOneCore() {
    ok_ = sched_getaffinity(0, sizeof all_, &all_) == 0;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; ok_ && cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ok_ = ok_ && sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCore() { sched_setaffinity(0, sizeof all_, &all_); }
  bool ok() const { return ok_; }

 private:
  cpu_set_t all_;
  bool ok_ = false;
};

// A quiet tone of `samples` samples.
std::vector<float> quiet_tone(size_t samples) {
  std::vector<float> out(samples);
  for (size_t i = 0; i < out.size(); ++i) out[i] = 0.1f * std::sin(static_cast<float>(i) * 0.0785f);
  return out;
}

// Session parameters of `n_threads` compute threads (0: automatic).
std::function<void(transcribe_session_params&)> with_threads(int32_t n_threads) {
  return [n_threads](transcribe_session_params& p) { p.n_threads = n_threads; };
}

class AutomaticThreads : public ::testing::TestWithParam<FamilyFixture> {};

TEST_P(AutomaticThreads, FollowTheCoresTheRunMayUse) {
  const speech_test::LoadedFixture l("m.gguf", GetParam().write, with_threads(0));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> audio = quiet_tone(16000);
  speech_test::LogCapture log;
  {
    OnOneCore pinned;
    ASSERT_TRUE(pinned.ok());
    transcribe_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
  }
  // Said once per run; whisper says it with its step count, chosen from the same reading.
  const char* said =
      std::string(GetParam().name) == "whisper"
          ? "whisper run: 1 compute threads for the encoder, at most 1 for decoding steps (automatic: 1 "
            "of 1 cores idle"
          : "compute threads: 1 for this run (automatic: 1 of 1 cores idle)";
  EXPECT_TRUE(log.contains(said, TRANSCRIBE_LOG_DEBUG));
  EXPECT_EQ(log.count_containing("compute threads"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Families, AutomaticThreads, ::testing::ValuesIn(speech_test::family_fixtures()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// The fixtures of the families named, in the fixtures' order.
std::vector<FamilyFixture> families_named(const std::vector<std::string>& names) {
  std::vector<FamilyFixture> out;
  for (const FamilyFixture& f : speech_test::family_fixtures())
    for (const std::string& name : names)
      if (name == f.name) out.push_back(f);
  return out;
}

// The families that decode one token (or one symbol) at a time on step graphs; whisper, whose run
// lines differ, has its own test of the same choice.
std::vector<FamilyFixture> step_decoding_families() {
  return families_named({"canary", "canary_qwen", "cohere", "funasr_nano", "granite", "moonshine", "moss",
                         "moonshine_streaming", "parakeet", "qwen3_asr", "voxtral", "voxtral_realtime"});
}

// A tenth of a second: within the tiny streaming Moonshine's position table (128 ms).
constexpr size_t kStepRunSamples = 1600;

// One run of a tone on a fresh session with this thread count; the run's log.
std::vector<speech_test::LogLine> run_logged(const FamilyFixture& family, int32_t n_threads, size_t samples) {
  const speech_test::LoadedFixture l("m.gguf", family.write, with_threads(n_threads));
  EXPECT_EQ(l.status, TRANSCRIBE_OK);
  if (l.session == nullptr) return {};
  const std::vector<float> audio = quiet_tone(samples);
  speech_test::LogCapture log;
  transcribe_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
  return log.lines();
}

size_t lines_containing(const std::vector<speech_test::LogLine>& lines, const std::string& needle) {
  size_t n = 0;
  for (const speech_test::LogLine& line : lines)
    n += line.level == TRANSCRIBE_LOG_DEBUG && line.text.find(needle) != std::string::npos;
  return n;
}

class StepThreads : public ::testing::TestWithParam<FamilyFixture> {};

// A tiny model's step moves a few KiB of weights a node: each further thread costs a barrier
// wait more than it saves, so an automatic run's steps compute on one thread however many cores
// are idle, chosen once from the run's first step graph. Its other graphs keep the idle cores.
TEST_P(StepThreads, AnAutomaticRunsStepsOfASmallModelComputeOnOneThread) {
  const std::vector<speech_test::LogLine> log = run_logged(GetParam(), 0, kStepRunSamples);
  EXPECT_EQ(lines_containing(log, "decoding steps: 1 thread for a step of "), 1u);
  EXPECT_EQ(lines_containing(log, "decoding steps: "), 1u);
  EXPECT_EQ(lines_containing(log, "compute threads: "), 1u);
  EXPECT_EQ(lines_containing(log, "(automatic: "), 2u);
}

// An explicit count is honoured by every graph of the run, the steps included.
TEST_P(StepThreads, AnExplicitCountServesTheStepsAsAsked) {
  const std::vector<speech_test::LogLine> log = run_logged(GetParam(), 3, kStepRunSamples);
  EXPECT_EQ(lines_containing(log, "compute threads: 3 for this run, decoding steps included (as asked)"), 1u);
  EXPECT_EQ(lines_containing(log, "decoding steps: "), 0u);
  EXPECT_EQ(lines_containing(log, "(automatic: "), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, StepThreads, ::testing::ValuesIn(step_decoding_families()),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

class StepFloatMode : public ::testing::TestWithParam<FamilyFixture> {};

// The per-token steps of these families treat subnormals as zero on their compute threads, the
// caller's among them, and each thread returns to its own mode: the caller's mode after a run
// is the one it had, whether it flushed subnormals itself or not.
TEST_P(StepFloatMode, TheCallerKeepsItsFloatingPointMode) {
#if defined(__SSE2__)
  constexpr unsigned int kSubnormalsAsZero = 0x8040;
  // The low six bits are the exception flags the run's own arithmetic raises; the rest is the mode.
  constexpr unsigned int kModeBits = ~0x3Fu;
  const unsigned int own = _mm_getcsr();
  for (const unsigned int mode : {own & ~kSubnormalsAsZero, own | kSubnormalsAsZero}) {
    _mm_setcsr(mode);
    const std::vector<speech_test::LogLine> log = run_logged(GetParam(), 0, kStepRunSamples);
    const unsigned int after = _mm_getcsr();
    _mm_setcsr(own);
    EXPECT_EQ(after & kModeBits, mode & kModeBits);
    EXPECT_EQ(lines_containing(log, "decoding steps: "), 1u);
  }
#else
  GTEST_SKIP() << "x86 only";
#endif
}

INSTANTIATE_TEST_SUITE_P(Families, StepFloatMode,
                         ::testing::ValuesIn(families_named({"canary", "cohere", "moonshine",
                                                             "moonshine_streaming"})),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
