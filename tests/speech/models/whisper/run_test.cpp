#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sndfile.h>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/model.h"
#include "speech/include/transcribe.h"
#include "speech/models/whisper/model.h"
#include "speech/models/whisper/run.h"
#include "speech/models/whisper/session.h"
#include "tests/speech/kit/fake_devices.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/kit/whisper_bin_fixture.h"
#include "tests/speech/models/whisper/whisper_fixture.h"

namespace {

using speech_test::TempDir;
using transcribe::whisper::WhisperSession;
using whisper_test::TinyWhisper;

// One model file per test binary: writing the 51865-piece vocabulary takes a moment.
class WhisperRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(whisper_test::write_gguf(TinyWhisper{}, dir_->file("multi.gguf")));
    TinyWhisper english;
    english.multilingual = false;
    ASSERT_TRUE(whisper_test::write_gguf(english, dir_->file("english.gguf")));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override { open("multi.gguf"); }
  void TearDown() override { close(); }

  void open(const char* file, const transcribe_model_load_params* params = nullptr) {
    close();
    ASSERT_EQ(transcribe_model_load_file(dir_->file(file).c_str(), params, &model_), TRANSCRIBE_OK);
    session_ = new_session(1);
    ASSERT_NE(session_, nullptr);
  }
  void close() {
    transcribe_session_free(session_);
    transcribe_model_free(model_);
    session_ = nullptr;
    model_ = nullptr;
  }

  WhisperSession& whisper() { return *static_cast<WhisperSession*>(session_); }

  // Another session of the open model on `threads` compute threads (0: automatic); the caller
  // frees it.
  transcribe_session* new_session(int32_t threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    EXPECT_EQ(transcribe_session_init(model_, &sp, &session), TRANSCRIBE_OK);
    return session;
  }

  // A run with segment timestamps on `session`.
  static transcribe_status run_on(transcribe_session* session, const std::vector<float>& audio,
                                  transcribe_whisper_run_ext* ext) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    p.ext = ext;
    return transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &p);
  }

  transcribe_status run(const std::vector<float>& audio, transcribe_whisper_run_ext* ext = nullptr,
                        int32_t timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT, const char* language = nullptr,
                        int32_t task = TRANSCRIBE_TASK_TRANSCRIBE) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.timestamps = timestamps;
    p.language = language;
    p.task = task;
    p.ext = ext;
    return transcribe_run(session_, audio.data(), static_cast<int32_t>(audio.size()), &p);
  }

  std::vector<transcribe_segment> segments() {
    std::vector<transcribe_segment> out;
    for (int32_t i = 0; i < transcribe_n_segments(session_); ++i) {
      transcribe_segment seg;
      transcribe_segment_init(&seg);
      EXPECT_EQ(transcribe_get_segment(session_, i, &seg), TRANSCRIBE_OK);
      out.push_back(seg);
    }
    return out;
  }

  static transcribe_whisper_run_ext defaults() {
    transcribe_whisper_run_ext e;
    transcribe_whisper_run_ext_init(&e);
    return e;
  }
  // The defaults without the temperature fallback: one decoding pass per window.
  static transcribe_whisper_run_ext without_fallback() {
    transcribe_whisper_run_ext e = defaults();
    e.temperature_step = 0.0f;
    return e;
  }

  static TempDir* dir_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
};

TempDir* WhisperRunTest::dir_ = nullptr;

TEST_F(WhisperRunTest, ShortFormWithTimestampsAndLanguageDetection) {
  // No window is dropped as silent (no probability is above 1), so the window's tokens are kept.
  transcribe_whisper_run_ext ext = defaults();
  ext.nospeech_prob_limit = 1.0f;
  ASSERT_EQ(run(whisper_test::test_audio(1.5), &ext), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), TRANSCRIBE_TIMESTAMPS_SEGMENT);
  const std::string language = transcribe_detected_language(session_);
  const auto& table = whisper_test::language_table();
  EXPECT_NE(std::find(table.begin(), table.begin() + 99, language), table.begin() + 99) << language;
  // Short audio is padded to one 30 s window; later windows follow its timestamps.
  const auto& traces = whisper().chunk_traces;
  ASSERT_GE(traces.size(), 1u);
  EXPECT_EQ(traces[0].start_ms, 0);
  EXPECT_EQ(traces[0].end_ms, 30000);
  for (size_t i = 1; i < traces.size(); ++i) EXPECT_GT(traces[i].start_ms, traces[i - 1].start_ms);
  for (const transcribe_segment& seg : segments()) {
    EXPECT_LE(seg.t0_ms, seg.t1_ms);
    EXPECT_LE(seg.t1_ms, traces.back().start_ms + 30000);
  }
  // A timestamped window opens with a timestamp, at most the initial limit of 1 s in.
  EXPECT_FALSE(traces[0].skipped);
  const std::string raw = transcribe_raw_text(session_);
  ASSERT_GE(raw.size(), 8u) << raw;
  const std::string opening = raw.substr(0, 8);
  EXPECT_TRUE(opening.starts_with("<|0.") || opening == "<|1.00|>") << raw;
  EXPECT_EQ(opening.substr(6), "|>") << raw;
}

TEST_F(WhisperRunTest, LongFormWindowsFollowTheSeek) {
  transcribe_whisper_run_ext ext = defaults();
  ext.temperature_step = 0.0f;  // one attempt per window keeps this quick
  ASSERT_EQ(run(whisper_test::test_audio(65.0), &ext), TRANSCRIBE_OK);
  const auto& traces = whisper().chunk_traces;
  ASSERT_GE(traces.size(), 3u);
  EXPECT_EQ(traces.front().start_ms, 0);
  for (size_t i = 1; i < traces.size(); ++i) {
    EXPECT_GT(traces[i].start_ms, traces[i - 1].start_ms);
    EXPECT_LE(traces[i].start_ms, traces[i - 1].end_ms);
  }
  EXPECT_EQ(traces.back().end_ms, 65000);  // the last window is cut at the audio's end
  int64_t last_start = 0;
  for (const transcribe_segment& seg : segments()) {
    EXPECT_GE(seg.t0_ms, last_start - 30000);
    last_start = seg.t0_ms;
    EXPECT_LE(seg.t0_ms, seg.t1_ms);
  }
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  ASSERT_EQ(transcribe_get_timings(session_, &timings), TRANSCRIBE_OK);
  EXPECT_GT(timings.frontend_ms, 0.0f);
  EXPECT_GT(timings.encode_ms, 0.0f);
}

struct ProgressCalls {
  std::vector<std::pair<int64_t, int64_t>> calls;  // processed, total
  static void record(int64_t processed_ms, int64_t total_ms, void* user) {
    static_cast<ProgressCalls*>(user)->calls.emplace_back(processed_ms, total_ms);
  }
};

// A long run tells its progress after every window, where the next window starts, and ends
// at the audio's length; without a callback it tells nothing.
TEST_F(WhisperRunTest, ProgressFollowsTheWindowsToTheEnd) {
  transcribe_whisper_run_ext ext = without_fallback();
  ProgressCalls progress;
  ASSERT_EQ(transcribe_session_set_progress_callback(session_, &ProgressCalls::record, &progress),
            TRANSCRIBE_OK);
  ASSERT_EQ(run(whisper_test::test_audio(65.0), &ext), TRANSCRIBE_OK);
  const auto& traces = whisper().chunk_traces;
  ASSERT_EQ(progress.calls.size(), traces.size());
  for (size_t i = 0; i + 1 < traces.size(); ++i) EXPECT_EQ(progress.calls[i].first, traces[i + 1].start_ms);
  for (const auto& call : progress.calls) EXPECT_EQ(call.second, 65000);
  EXPECT_EQ(progress.calls.back().first, 65000);

  ASSERT_EQ(transcribe_session_set_progress_callback(session_, nullptr, &progress), TRANSCRIBE_OK);
  progress.calls.clear();
  ASSERT_EQ(run(whisper_test::test_audio(1.0), &ext), TRANSCRIBE_OK);
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_EQ(transcribe_session_set_progress_callback(nullptr, &ProgressCalls::record, &progress),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// An aborted run never claims to have reached the end.
TEST_F(WhisperRunTest, AbortedRunStopsShortOfTheEnd) {
  transcribe_whisper_run_ext ext = without_fallback();
  ProgressCalls progress;
  ASSERT_EQ(transcribe_session_set_progress_callback(session_, &ProgressCalls::record, &progress),
            TRANSCRIBE_OK);
  whisper().abort_user_data = session_;
  whisper().abort_callback = [](void* user) {
    return static_cast<WhisperSession*>(user)->chunk_traces.size() >= 2;
  };
  EXPECT_EQ(run(whisper_test::test_audio(100.0), &ext), TRANSCRIBE_ERR_ABORTED);
  ASSERT_EQ(progress.calls.size(), 2u);
  EXPECT_LT(progress.calls.back().first, 100000);
}

// CPU time of the whole process, in microseconds.
int64_t process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct StopFlag {
  std::atomic<bool> raised{false};
  static bool asked(void* self) { return static_cast<StopFlag*>(self)->raised.load(); }
};

// A stop raised from another thread while the encoder's one large graph computes ends the run
// there, between two of its nodes: the process spends a small part of a whole run's CPU after
// the stop, where a check between windows and decoding steps alone lets the graph run out.
TEST(WhisperAbortTest, StopFromAnotherThreadEndsTheGraphInProgress) {
  TempDir dir;
  TinyWhisper heavy;  // an encoder that outweighs everything else in the run
  heavy.d = 256;
  heavy.heads = 4;
  heavy.enc_layers = 8;
  heavy.ffn = 1024;
  heavy.f16 = true;
  ASSERT_TRUE(whisper_test::write_gguf(heavy, dir.file("heavy.gguf")));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(dir.file("heavy.gguf").c_str(), nullptr, &model), TRANSCRIBE_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);

  StopFlag stop;
  ASSERT_EQ(transcribe_session_set_abort_callback(session, &StopFlag::asked, &stop), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_session_set_abort_callback(nullptr, &StopFlag::asked, &stop),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  const std::vector<float> audio = whisper_test::test_audio(20.0);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_step = 0.0f;
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.language = "en";
  p.ext = &ext;
  auto run = [&] { return transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &p); };

  const int64_t before_whole = process_cpu_us();
  ASSERT_EQ(run(), TRANSCRIBE_OK);
  const int64_t whole_cpu = process_cpu_us() - before_whole;

  // The stop is raised once the run has spent a fifth of a whole run's CPU: inside the encoder.
  std::atomic<int64_t> raised_at{0};
  std::atomic<bool> run_over{false};
  const int64_t start = process_cpu_us();
  std::thread stopper([&] {
    while (!run_over.load() && process_cpu_us() - start < whole_cpu / 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    raised_at.store(process_cpu_us());
    stop.raised.store(true);
  });
  const transcribe_status status = run();
  const int64_t after_stop = process_cpu_us() - raised_at.load();
  run_over.store(true);
  stopper.join();
  EXPECT_EQ(status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_LT(after_stop, whole_cpu / 5) << "whole run " << whole_cpu << " us of CPU";

  // Without the callback the next run computes to its end.
  ASSERT_EQ(transcribe_session_set_abort_callback(session, nullptr, &stop), TRANSCRIBE_OK);
  EXPECT_EQ(run(), TRANSCRIBE_OK);
  transcribe_session_free(session);
  transcribe_model_free(model);
}

TEST_F(WhisperRunTest, TemperatureFallbackAndSilentWindows) {
  transcribe_whisper_run_ext never_good = defaults();
  never_good.avg_logprob_limit = 1.0f;    // no attempt can reach it
  never_good.nospeech_prob_limit = 1.0f;  // and no window is silent
  ASSERT_EQ(run(whisper_test::test_audio(1.0), &never_good), TRANSCRIBE_OK);
  ASSERT_GE(whisper().chunk_traces.size(), 1u);
  EXPECT_EQ(whisper().chunk_traces[0].temperature_index, 5);
  EXPECT_FLOAT_EQ(whisper().chunk_traces[0].temperature, 0.2f + 0.2f + 0.2f + 0.2f + 0.2f);
  EXPECT_EQ(whisper().chunk_traces[0].skipped, 0);

  transcribe_whisper_run_ext silent = defaults();
  silent.avg_logprob_limit = 1.0f;
  silent.nospeech_prob_limit = -1.0f;
  ASSERT_EQ(run(whisper_test::test_audio(45.0), &silent), TRANSCRIBE_OK);
  ASSERT_EQ(whisper().chunk_traces.size(), 2u);
  for (const auto& trace : whisper().chunk_traces) {
    EXPECT_EQ(trace.skipped, 1);
    EXPECT_EQ(trace.temperature_index, 0);
  }
  EXPECT_EQ(whisper().chunk_traces[1].start_ms, 30000);  // a silent window advances by its length
  EXPECT_EQ(whisper().chunk_traces[1].end_ms, 45000);
  EXPECT_EQ(transcribe_n_segments(session_), 0);
  EXPECT_STREQ(transcribe_full_text(session_), "");
}

TEST_F(WhisperRunTest, SameNonZeroSeedGivesIdenticalRuns) {
  transcribe_whisper_run_ext ext = defaults();
  ext.temperature = 0.5f;
  ext.temperature_step = 0.0f;
  ext.seed = 7;
  const std::vector<float> audio = whisper_test::test_audio(3.0);
  ASSERT_EQ(run(audio, &ext), TRANSCRIBE_OK);
  const std::string first_raw = transcribe_raw_text(session_);
  const auto first_traces = whisper().chunk_traces;
  ASSERT_EQ(run(audio, &ext), TRANSCRIBE_OK);
  EXPECT_EQ(first_raw, transcribe_raw_text(session_));
  ASSERT_EQ(first_traces.size(), whisper().chunk_traces.size());
  for (size_t i = 0; i < first_traces.size(); ++i) {
    EXPECT_EQ(std::memcmp(&first_traces[i], &whisper().chunk_traces[i], sizeof first_traces[i]), 0);
  }
}

// Random weights never pass the fallback's checks, so every attempt of the ladder runs. Its
// five sampled attempts are decoded side by side: one prefill and one step graph per token
// serve them all (one after another they took five of each).
TEST_F(WhisperRunTest, TheFallbacksSampledAttemptsAreDecodedSideBySide) {
  transcribe_whisper_run_ext never_good = defaults();
  never_good.avg_logprob_limit = 1.0f;
  never_good.nospeech_prob_limit = 1.0f;
  never_good.seed = 11;
  ASSERT_EQ(run(whisper_test::test_audio(1.0), &never_good), TRANSCRIBE_OK);
  const auto& perf = whisper().perf;
  const int32_t windows = static_cast<int32_t>(whisper().chunk_traces.size());
  ASSERT_GE(windows, 1);
  for (const auto& trace : whisper().chunk_traces) EXPECT_EQ(trace.temperature_index, 5);
  EXPECT_EQ(perf.prompt_compute.count, 2 * windows);  // the greedy attempt's and the candidates'
  const int32_t positions = TinyWhisper{}.text_ctx;
  EXPECT_LE(perf.step_compute.count, 2 * positions * windows);
}

// Side by side, the ladder keeps what trying its attempts one after another keeps: the first
// accepted in ladder order (here every attempt passes, so the first sampled one).
TEST_F(WhisperRunTest, SampledAttemptsSideBySideKeepTheFirstAccepted) {
  transcribe_whisper_run_ext always_good = defaults();
  always_good.temperature = 0.2f;  // every attempt samples
  always_good.avg_logprob_limit = -1e9f;
  always_good.compression_ratio_limit = 1e9f;
  always_good.nospeech_prob_limit = 1.0f;
  ASSERT_EQ(run(whisper_test::test_audio(1.0), &always_good), TRANSCRIBE_OK);
  ASSERT_GE(whisper().chunk_traces.size(), 1u);
  for (const auto& trace : whisper().chunk_traces) {
    EXPECT_EQ(trace.temperature_index, 0);
    EXPECT_FLOAT_EQ(trace.temperature, 0.2f);
  }
  EXPECT_EQ(whisper().perf.prompt_compute.count, static_cast<int32_t>(whisper().chunk_traces.size()));
}

TEST_F(WhisperRunTest, WithoutTimestampsOneSegmentHoldsTheText) {
  ASSERT_EQ(run(whisper_test::test_audio(1.0), nullptr, TRANSCRIBE_TIMESTAMPS_NONE, "de"), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_STREQ(transcribe_detected_language(session_), "");  // the caller chose it
  const auto segs = segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].t0_ms, 0);
  EXPECT_EQ(segs[0].t1_ms, 0);
  EXPECT_STREQ(segs[0].text, transcribe_full_text(session_));
}

// What the decoder was given shows in what it made of the same audio: the task token and the
// prompt each change the window's decoding, while a prompt differing only in the blanks around
// it is the same prompt.
TEST_F(WhisperRunTest, TranslationRequestAndPromptReachTheDecoder) {
  struct Request {
    const char* name;
    int32_t task;
    const char* prompt;
  };
  struct Decoded {
    std::string raw;
    float avg_logprob = 0;
    float nospeech_prob = 0;
    bool operator==(const Decoded&) const = default;
  };
  const std::vector<float> audio = whisper_test::test_audio(1.0);
  auto decode = [&](const Request& r) {
    SCOPED_TRACE(r.name);
    transcribe_whisper_run_ext ext = without_fallback();
    ext.initial_prompt = r.prompt;
    EXPECT_EQ(run(audio, &ext, TRANSCRIBE_TIMESTAMPS_SEGMENT, "en", r.task), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_detected_language(session_), "");  // the caller chose it
    EXPECT_FALSE(whisper().chunk_traces.empty());
    const auto& trace = whisper().chunk_traces.at(0);  // the window the prompt conditions
    return Decoded{transcribe_raw_text(session_), trace.avg_logprob, trace.nospeech_prob};
  };
  const Decoded transcribed = decode({"transcribe", TRANSCRIBE_TASK_TRANSCRIBE, nullptr});
  const Decoded translated = decode({"translate", TRANSCRIBE_TASK_TRANSLATE, nullptr});
  const Decoded prompted = decode({"translate with a prompt", TRANSCRIBE_TASK_TRANSLATE, "  hello \n"});
  const Decoded trimmed = decode({"translate with the trimmed prompt", TRANSCRIBE_TASK_TRANSLATE, "hello"});
  EXPECT_NE(translated.avg_logprob, transcribed.avg_logprob) << "the task token did not reach the decoder";
  // The no-speech probability is read where the transcript starts, before the task token.
  EXPECT_EQ(translated.nospeech_prob, transcribed.nospeech_prob);
  EXPECT_NE(prompted.nospeech_prob, translated.nospeech_prob) << "the prompt did not reach the decoder";
  EXPECT_EQ(trimmed, prompted);
}

struct StatusCase {
  const char* name;
  const char* model;
  int32_t timestamps;
  const char* language;
  int32_t task;
  void (*edit)(transcribe_whisper_run_ext&);
  transcribe_status status;
};

TEST_F(WhisperRunTest, RequestPreparationStatuses) {
  static const int32_t with_sop[] = {50361, 100};
  static const int32_t beyond_vocabulary[] = {100, 70000};
  const std::vector<StatusCase> cases = {
      {"word timestamps", "multi.gguf", TRANSCRIBE_TIMESTAMPS_WORD, nullptr, 0, nullptr,
       TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS},
      {"extension too short", "multi.gguf", 1, nullptr, 0,
       [](transcribe_whisper_run_ext& e) { e.struct_size = 72; }, TRANSCRIBE_ERR_STRUCT_SIZE},
      {"all segments without conditioning", "multi.gguf", 1, nullptr, 0,
       [](transcribe_whisper_run_ext& e) { e.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"prompt starting with sop", "multi.gguf", 1, nullptr, 0,
       [](transcribe_whisper_run_ext& e) {
         e.prompt_tokens = with_sop;
         e.n_prompt_tokens = 2;
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"prompt id beyond the vocabulary", "multi.gguf", 1, nullptr, 0,
       [](transcribe_whisper_run_ext& e) {
         e.prompt_tokens = beyond_vocabulary;
         e.n_prompt_tokens = 2;
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"special piece in the prompt text", "multi.gguf", 1, nullptr, 0,
       [](transcribe_whisper_run_ext& e) { e.initial_prompt = "<|en|> hi"; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"English-only model, other language", "english.gguf", 1, "de", 0, nullptr,
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE},
      {"English-only model, translation", "english.gguf", 1, nullptr, 1, nullptr,
       TRANSCRIBE_ERR_UNSUPPORTED_TASK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.model);
    transcribe_whisper_run_ext ext = defaults();
    if (c.edit) c.edit(ext);
    EXPECT_EQ(run(whisper_test::test_audio(0.5), &ext, c.timestamps, c.language, c.task), c.status);
    EXPECT_STREQ(transcribe_full_text(session_), "");
  }
}

TEST_F(WhisperRunTest, AbortKeepsTheFinishedWindows) {
  transcribe_whisper_run_ext ext = without_fallback();
  whisper().abort_user_data = session_;
  whisper().abort_callback = [](void* user) {
    return static_cast<WhisperSession*>(user)->chunk_traces.size() >= 2;
  };
  EXPECT_EQ(run(whisper_test::test_audio(100.0), &ext), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(whisper().chunk_traces.size(), 2u);
  // The two finished windows are readable.
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), TRANSCRIBE_TIMESTAMPS_SEGMENT);
}

// On GPU-type backends the decoder re-runs one step graph; elsewhere it builds a small
// prefill graph per token. Both must choose the same tokens. The fake "GPU" computes on
// the CPU, so the same machine runs both paths.
TEST_F(WhisperRunTest, ReusedStepGraphMatchesPerStepGraphs) {
  transcribe_whisper_run_ext ext = without_fallback();
  const std::vector<float> audio = whisper_test::test_audio(3.0);
  ASSERT_EQ(run(audio, &ext), TRANSCRIBE_OK);
  const std::string cpu_raw = transcribe_raw_text(session_);

  speech_test::ScopedFakeDevices fake({{"FakeGPU", "fake gpu", 1, "Vulkan"}, {"CPU", "cpu", 0, "CPU"}});
  open("multi.gguf");
  ASSERT_EQ(static_cast<const transcribe::whisper::WhisperModel*>(model_)->selection.primary_kind,
            TRANSCRIBE_BACKEND_KIND_VULKAN);
  ASSERT_EQ(run(audio, &ext), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_raw_text(session_), cpu_raw);
  close();
}

// Thread counts only change how fast a run is, and sessions of one model may run on
// different threads at once: every run gives the single-threaded run's output.
TEST_F(WhisperRunTest, ThreadCountsAndConcurrentSessionsGiveTheSameResults) {
  transcribe_whisper_run_ext ext = without_fallback();
  const std::vector<float> audio = whisper_test::test_audio(1.0);
  ASSERT_EQ(run(audio, &ext), TRANSCRIBE_OK);
  const std::string expected_raw = transcribe_raw_text(session_);
  const size_t expected_windows = whisper().chunk_traces.size();

  auto run_on_own_session = [&](int32_t threads, std::string& raw, size_t& windows) {
    transcribe_session* session = new_session(threads);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(run_on(session, audio, &ext), TRANSCRIBE_OK);
    raw = transcribe_raw_text(session);
    windows = static_cast<WhisperSession*>(session)->chunk_traces.size();
    transcribe_session_free(session);
  };
  struct Outcome {
    int32_t threads;
    std::string raw;
    size_t windows = 0;
  };
  std::vector<Outcome> outcomes = {{2}, {3}};
  std::vector<std::thread> workers;
  for (Outcome& o : outcomes) workers.emplace_back([&] { run_on_own_session(o.threads, o.raw, o.windows); });
  for (std::thread& w : workers) w.join();
  for (const Outcome& o : outcomes) {
    EXPECT_EQ(o.raw, expected_raw) << o.threads << " threads";
    EXPECT_EQ(o.windows, expected_windows) << o.threads << " threads";
  }
}

// An explicit thread count serves every graph of the run; the automatic one is chosen as each
// run starts, from the cores idle then, never above the session's pool, and says so in the
// debug log.
TEST_F(WhisperRunTest, ComputeThreadsChosenWhenTheRunStarts) {
  transcribe_whisper_run_ext ext = without_fallback();
  const std::vector<float> audio = whisper_test::test_audio(1.0);
  speech_test::LogCapture log;
  ASSERT_EQ(run(audio, &ext), TRANSCRIBE_OK);
  EXPECT_EQ(whisper().window_threads, 1);
  EXPECT_EQ(whisper().step_threads, 1);
  EXPECT_TRUE(log.contains("whisper run: 1 compute threads (as asked)", TRANSCRIBE_LOG_DEBUG));

  log.clear();
  transcribe_session* automatic = new_session(0);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(run_on(automatic, audio, &ext), TRANSCRIBE_OK);
  const auto& chosen = *static_cast<WhisperSession*>(automatic);
  const int pool = std::min(8, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
  EXPECT_GE(chosen.window_threads, 1);
  EXPECT_LE(chosen.window_threads, pool);
  EXPECT_GE(chosen.step_threads, 1);
  EXPECT_LE(chosen.step_threads, chosen.window_threads);
  EXPECT_TRUE(log.contains("for decoding steps (automatic: ", TRANSCRIBE_LOG_DEBUG));
  EXPECT_FALSE(log.contains("(as asked)"));
  // The machine is read once per run, and that one choice is said once.
  EXPECT_EQ(log.count_containing("compute threads"), 1u);

  // A session lives as long as its model (days, in the desktop app): the next run looks at
  // the machine again. Here it may use one core only.
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const transcribe_status second = run_on(automatic, audio, &ext);
  sched_setaffinity(0, sizeof all, &all);
  EXPECT_EQ(second, TRANSCRIBE_OK);
  EXPECT_EQ(log.count_containing("for decoding steps (automatic: "), 2u);
  EXPECT_TRUE(log.contains(
      "whisper run: 1 compute threads for the encoder, at most 1 for decoding steps (automatic: 1 of 1 cores",
      TRANSCRIBE_LOG_DEBUG));
  EXPECT_EQ(chosen.window_threads, 1);
  EXPECT_EQ(chosen.step_threads, 1);
  transcribe_session_free(automatic);
}

// The automatic steps' thread count is measured as the run's first steps compute (a few steps at
// the size rule's count and at up to two counts around it) and the rest of the run keeps the
// fastest, never more threads than the run's; an explicit count is never measured.
TEST_F(WhisperRunTest, AutomaticStepsKeepTheFastestThreadsMeasured) {
  transcribe_whisper_run_ext ext = without_fallback();
  const std::vector<float> audio = whisper_test::test_audio(3.0);
  speech_test::LogCapture log;
  ASSERT_EQ(run(audio, &ext), TRANSCRIBE_OK);  // 1 thread, as asked
  EXPECT_FALSE(log.contains("decoding steps: "));

  transcribe_session* automatic = new_session(0);
  ASSERT_NE(automatic, nullptr);
  log.clear();
  EXPECT_EQ(run_on(automatic, audio, &ext), TRANSCRIBE_OK);
  const auto& chosen = *static_cast<WhisperSession*>(automatic);
  ASSERT_GE(chosen.perf.step_compute.count, 18);  // enough steps to measure three counts
  EXPECT_EQ(log.count_containing("decoding steps: "), 1u);
  const std::string line = "decoding steps: " + std::to_string(chosen.step_threads) +
                           (chosen.step_threads == 1 ? " thread" : " threads") + " for a step of ";
  EXPECT_TRUE(log.contains(line.c_str(), TRANSCRIBE_LOG_DEBUG));
  // Nothing to measure on one thread, nor for this small step (some 80 KiB of weights a node)
  // when the threads sleep between steps (a barrier then costs more than a second thread saves).
  if (log.contains(", at most 1 for decoding steps (automatic: ") ||
      log.contains("threads sleep between steps; candidate 1 not measured)")) {
    EXPECT_TRUE(log.contains("; candidate 1 not measured)"));
    EXPECT_EQ(chosen.step_threads, 1);
  } else {
    EXPECT_TRUE(log.contains(" measured: ") && log.contains(" ms on " + std::to_string(chosen.step_threads)));
    EXPECT_LE(chosen.step_threads, chosen.window_threads);
  }
  transcribe_session_free(automatic);
}

// The decoding steps treat subnormal floats as zero only while they compute: the thread that
// called the run keeps its own floating-point mode, whichever it was.
TEST_F(WhisperRunTest, CallerKeepsItsFloatingPointMode) {
#if defined(__SSE2__)
  constexpr unsigned int kSubnormalsAsZero = 0x8040;
  const unsigned int own = _mm_getcsr();
  transcribe_whisper_run_ext ext = without_fallback();
  const std::vector<float> audio = whisper_test::test_audio(1.0);
  for (const unsigned int mode : {own & ~kSubnormalsAsZero, own | kSubnormalsAsZero}) {
    _mm_setcsr(mode);
    const transcribe_status status = run(audio, &ext);
    const unsigned int after = _mm_getcsr();
    _mm_setcsr(own);
    ASSERT_EQ(status, TRANSCRIBE_OK);
    EXPECT_EQ(after, mode);
    EXPECT_GT(whisper().perf.step_compute.count, 0);
  }
#else
  GTEST_SKIP() << "x86 only";
#endif
}

// Batched decoding (GPU-type backends only; the fake GPU computes on the CPU) equals
// single runs, keeps the input order, and sends long or invalid recordings their own way.
TEST_F(WhisperRunTest, BatchedRunEqualsSingleRuns) {
  speech_test::ScopedFakeDevices fake({{"FakeGPU", "fake gpu", 1, "Vulkan"}, {"CPU", "cpu", 0, "CPU"}});
  open("multi.gguf");
  transcribe_whisper_run_ext ext = without_fallback();
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  p.ext = &ext;

  const std::vector<std::vector<float>> audio = {whisper_test::test_audio(1.0, 5),
                                                 whisper_test::test_audio(35.0, 6),
                                                 whisper_test::test_audio(1.5, 7),
                                                 {}};
  std::vector<std::string> single;
  for (size_t i = 0; i + 1 < audio.size(); ++i) {
    ASSERT_EQ(transcribe_run(session_, audio[i].data(), static_cast<int32_t>(audio[i].size()), &p),
              TRANSCRIBE_OK);
    single.push_back(transcribe_raw_text(session_));
  }

  const float* ptrs[] = {audio[0].data(), audio[1].data(), audio[2].data(), nullptr};
  const int32_t counts[] = {static_cast<int32_t>(audio[0].size()), static_cast<int32_t>(audio[1].size()),
                            static_cast<int32_t>(audio[2].size()), 0};
  session_->batch_results.clear();
  ASSERT_EQ(model_->ops->run_batch(session_, ptrs, counts, 4, &p), TRANSCRIBE_OK);
  const auto& results = session_->batch_results;
  ASSERT_EQ(results.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].status, TRANSCRIBE_OK);
    EXPECT_TRUE(results[i].valid);
    EXPECT_EQ(results[i].raw_text, single[i]);
  }
  EXPECT_EQ(results[3].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // Word timestamps send everything to the per-recording path, where each fails alike.
  session_->batch_results.clear();
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  ASSERT_EQ(model_->ops->run_batch(session_, ptrs, counts, 3, &p), TRANSCRIBE_OK);
  ASSERT_EQ(session_->batch_results.size(), 3u);
  for (const auto& r : session_->batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  close();
}

// A file of the older format runs on the weights it holds, each where its own name puts it:
// every tensor of the file, compared by content with the one the network reads, so two of
// one shape taken for each other fail here.
TEST_F(WhisperRunTest, LegacyFileRuns) {
  TinyWhisper m;
  m.f16 = true;
  const speech_test::WhisperBinFixture file = whisper_test::legacy_bin_fixture(m);
  ASSERT_TRUE(file.write(dir_->file("legacy.bin")));
  open("legacy.bin");
  transcribe_whisper_run_ext ext = without_fallback();
  ASSERT_EQ(run(whisper_test::test_audio(2.0), &ext, TRANSCRIBE_TIMESTAMPS_SEGMENT, "en"), TRANSCRIBE_OK);
  ASSERT_GE(whisper().chunk_traces.size(), 1u);
  EXPECT_EQ(whisper().chunk_traces[0].end_ms, 30000);
  EXPECT_FALSE(segments().empty());

  using transcribe::whisper::WhisperAttention;
  using transcribe::whisper::WhisperFeedForward;
  const transcribe::whisper::WhisperWeights& w =
      static_cast<transcribe::whisper::WhisperModel*>(model_)->weights;
  std::vector<std::pair<std::string, const ggml_tensor*>> read = {
      {"encoder.positional_embedding", w.enc_pos_emb},
      {"encoder.conv1.weight", w.conv0_w},
      {"encoder.conv1.bias", w.conv0_b},
      {"encoder.conv2.weight", w.conv1_w},
      {"encoder.conv2.bias", w.conv1_b},
      {"encoder.ln_post.weight", w.enc_final_norm_w},
      {"encoder.ln_post.bias", w.enc_final_norm_b},
      {"decoder.positional_embedding", w.dec_pos_emb},
      {"decoder.token_embedding.weight", w.token_embd},
      {"decoder.ln.weight", w.dec_final_norm_w},
      {"decoder.ln.bias", w.dec_final_norm_b},
  };
  auto attention = [&](const std::string& n, const WhisperAttention& a) {
    read.insert(read.end(), {{n + "_ln.weight", a.norm_w},
                             {n + "_ln.bias", a.norm_b},
                             {n + ".query.weight", a.q_w},
                             {n + ".query.bias", a.q_b},
                             {n + ".key.weight", a.k_w},
                             {n + ".value.weight", a.v_w},
                             {n + ".value.bias", a.v_b},
                             {n + ".out.weight", a.out_w},
                             {n + ".out.bias", a.out_b}});
  };
  auto mlp = [&](const std::string& p, const WhisperFeedForward& f) {
    read.insert(read.end(), {{p + "mlp_ln.weight", f.norm_w},
                             {p + "mlp_ln.bias", f.norm_b},
                             {p + "mlp.0.weight", f.fc1_w},
                             {p + "mlp.0.bias", f.fc1_b},
                             {p + "mlp.2.weight", f.fc2_w},
                             {p + "mlp.2.bias", f.fc2_b}});
  };
  ASSERT_EQ(w.enc_layers.size(), static_cast<size_t>(m.enc_layers));
  ASSERT_EQ(w.dec_layers.size(), static_cast<size_t>(m.dec_layers));
  for (int l = 0; l < m.enc_layers; ++l) {
    const std::string p = "encoder.blocks." + std::to_string(l) + ".";
    attention(p + "attn", w.enc_layers[l].attn);
    mlp(p, w.enc_layers[l].ffn);
  }
  for (int l = 0; l < m.dec_layers; ++l) {
    const std::string p = "decoder.blocks." + std::to_string(l) + ".";
    attention(p + "attn", w.dec_layers[l].self_attn);
    attention(p + "cross_attn", w.dec_layers[l].cross_attn);
    mlp(p, w.dec_layers[l].ffn);
  }
  ASSERT_EQ(read.size(), file.tensors.size()) << "every tensor of the file is compared";
  for (const auto& [name, tensor] : read) {
    SCOPED_TRACE(name);
    const auto written =
        std::find_if(file.tensors.begin(), file.tensors.end(),
                     [&](const speech_test::WhisperBinTensorFixture& t) { return t.name == name; });
    ASSERT_NE(written, file.tensors.end());
    ASSERT_NE(tensor, nullptr);
    ASSERT_EQ(ggml_nbytes(tensor), written->payload.size());
    std::vector<unsigned char> loaded(written->payload.size());
    ggml_backend_tensor_get(tensor, loaded.data(), 0, loaded.size());
    EXPECT_TRUE(loaded == written->payload);
  }
}

// The whole road from a model file and a 16 kHz WAV file to timed text, as a caller of
// the C interface sees it.
TEST_F(WhisperRunTest, EndToEndFromWavFile) {
  const std::string wav = dir_->file("speech.wav");
  ASSERT_TRUE(whisper_test::write_wav16(wav, whisper_test::test_audio(4.0, 11)));

  SF_INFO info{};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(info.samplerate, 16000);
  ASSERT_EQ(info.channels, 1);
  std::vector<float> samples(static_cast<size_t>(info.frames));
  ASSERT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
  sf_close(file);

  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(dir_->file("multi.gguf").c_str(), nullptr, &model), TRANSCRIBE_OK);
  transcribe_session* session = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;  // the test machine is shared; more threads only wait for each other
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  ASSERT_EQ(transcribe_run(session, samples.data(), static_cast<int32_t>(samples.size()), &params),
            TRANSCRIBE_OK);
  // The model detected one of its languages; the timed segments follow each other, none beyond
  // the 30 s its window's timestamps can name, and each one's text is the next piece of the
  // whole text.
  const std::string language = transcribe_detected_language(session);
  const auto& table = whisper_test::language_table();
  EXPECT_NE(std::find(table.begin(), table.begin() + 99, language), table.begin() + 99) << language;
  EXPECT_EQ(transcribe_returned_timestamp_kind(session), TRANSCRIBE_TIMESTAMPS_SEGMENT);
  const std::string text = transcribe_full_text(session);
  const auto& traces = static_cast<WhisperSession*>(session)->chunk_traces;
  ASSERT_FALSE(traces.empty());
  size_t read_up_to = 0;
  int64_t previous_end = 0;
  for (int32_t i = 0; i < transcribe_n_segments(session); ++i) {
    SCOPED_TRACE(i);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(session, i, &seg), TRANSCRIBE_OK);
    EXPECT_GE(seg.t0_ms, previous_end);
    EXPECT_LE(seg.t0_ms, seg.t1_ms);
    EXPECT_LE(seg.t1_ms, traces.back().start_ms + 30000);
    previous_end = seg.t1_ms;
    const std::string piece = seg.text;
    ASSERT_FALSE(piece.empty());
    const size_t at = text.find(piece, read_up_to);
    ASSERT_NE(at, std::string::npos) << "segment \"" << piece << "\" of \"" << text << "\"";
    read_up_to = at + piece.size();
  }
  transcribe_session_free(session);
  transcribe_model_free(model);
}

}  // namespace
