// Whole dictations through the coordinator, the recorder, an engine, the history and the paste.

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <fstream>

#include "platform/fake/clipboard/memory_clipboard.h"
#include "src/actions/transcription_task.h"
#include "src/audio_toolkit/audio/wav_reader.h"
#include "src/lib/desktop/cancel_operation.h"
#include "src/llm_client/http_client.h"
#include "tests/src/actions/dictation_fixture.h"
#include "tests/src/managers/model/download/test_http_server.h"

namespace parlen::testing_dictation {
namespace {

std::vector<float> speech_like(double seconds) {
  return whisper_test::test_audio(seconds);
}

double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return samples.empty() ? 0.0 : std::sqrt(sum / double(samples.size()));
}

class RealEngineDictation : public DictationFixture {
 protected:
  void SetUp() override { start(EngineKind::DesignedMoonshine); }
};

class ScriptedDictation : public DictationFixture {
 protected:
  void SetUp() override { start(EngineKind::Scripted); }
};

TEST_F(RealEngineDictation, IsTranscribedSavedStoredAndPasted) {
  // The test audio goes through a WAV file, as a recording would come back from disk.
  const fs::path wav = root_ / "speech.wav";
  ASSERT_TRUE(whisper_test::write_wav16(wav.string(), speech_like(1.5)));
  auto audio = read_wav_samples(wav);
  ASSERT_TRUE(audio.ok()) << audio.error();

  app_->clear_events();
  record(audio.value());
  ASSERT_TRUE(finish_dictation());

  const auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].file_name.starts_with("parlen-") && rows[0].file_name.ends_with(".wav"))
      << rows[0].file_name;
  EXPECT_FALSE(rows[0].post_process_requested);
  auto saved = read_wav_samples(history_->recordings_dir() / rows[0].file_name);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // All of the played audio, rounded up to whole 256-sample frames of the recorder.
  ASSERT_GE(saved.value().size(), audio.value().size());
  EXPECT_LT(saved.value().size(), audio.value().size() + 256);
  size_t differing = 0;
  for (size_t i = 0; i < audio.value().size(); ++i)
    differing += std::abs(saved.value()[i] - audio.value()[i]) > 2.0f / 32767.0f;
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(rms(saved.value()), 0.01);

  // The model's decoder is designed to write one sentence whatever it hears: that text, and
  // nothing of the model's own making, is what was stored and typed.
  EXPECT_EQ(rows[0].transcription_text, "the cat sat on a mat.");
  EXPECT_EQ(pasted(), std::vector<std::string>{"the cat sat on a mat."});
  // The pages hear of the new row, and of nothing going wrong.
  const auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "history-update-payload");
  EXPECT_EQ(events[0].payload["action"], "added");
  EXPECT_EQ(events[0].payload["entry"]["transcription_text"], rows[0].transcription_text);
  EXPECT_TRUE(log_.has({"Transcription completed in", "[REDACTED]"}));
}

TEST_F(ScriptedDictation, WithoutASelectedModelNothingStarts) {
  settings([](AppSettings& s) { s.selected_model.clear(); });
  toggle();
  ASSERT_TRUE(eventually([&] { return !app_->events_named("no-model-selected").empty(); }));
  EXPECT_FALSE(audio_->is_recording());
  EXPECT_TRUE(log_.has({"Start for 'transcribe' did not begin recording; staying idle"}));
}

TEST_F(ScriptedDictation, ShortRecordingIsPaddedAndTheScriptedTextPasted) {
  record(std::vector<float>(8000, 0.25f));
  ASSERT_TRUE(finish_dictation());
  const auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "scripted words");
  auto saved = read_wav_samples(history_->recordings_dir() / rows[0].file_name);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().size(), 20000u);
  EXPECT_EQ(pasted(), std::vector<std::string>{"scripted words"});
}

// The paste's clipboard write did not take (the desktop kept the user's earlier copy): no
// chord goes out, which would paste that copy; the dictation stays in the history and the
// pages hear of the failure.
TEST_F(ScriptedDictation, AClipboardWriteThatDidNotTakeSendsNoKeyAndTellsThePages) {
  auto clipboard = std::make_shared<platform::clipboard::MemoryClipboard>();
  clipboard->take_as_other("the user's earlier copy");
  clipboard->drop_writes(true);
  app_->manage<platform::clipboard::Clipboard>(clipboard);
  settings([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; });
  record(std::vector<float>(8000, 0.25f));
  ASSERT_TRUE(finish_dictation());
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_TRUE(pipeline_.input->actions().empty());
  EXPECT_EQ(app_->events_named("paste-error").size(), 1u);
  EXPECT_TRUE(log_.has({"Failed to paste transcription: Failed to write to clipboard: "}));
  EXPECT_EQ(clipboard->read_text().value(), "the user's earlier copy");
}

using LivePreviewDictation = LivePreviewFixture;

TEST_F(LivePreviewDictation, TheStreamsFinalTextIsPastedAndTheEngineReturned) {
  ASSERT_TRUE(models_->get_model_info("tiny-whisper")->supports_streaming);
  record(parakeet_test::test_audio(2.0));
  EXPECT_TRUE(
      eventually([&] { return log_.has({"Live streaming transcription started (model 'tiny-whisper'"}); }));
  ASSERT_TRUE(finish_dictation());
  EXPECT_TRUE(log_.has({"Live preview finalized in"}));
  EXPECT_FALSE(app_->events_named("stream-text-event").empty());
  // The model's head is designed to spell "there cat" whatever it hears: the stream's text is
  // stored and typed, and the recording is not run again in batch.
  expect_stored_and_pasted("there cat");
  EXPECT_FALSE(log_.has({"Audio vector length:"}));
  for (const auto& event : app_->events_named("stream-text-event")) {
    EXPECT_TRUE(event.payload.contains("committed"));
    EXPECT_TRUE(event.payload.contains("tentative"));
    EXPECT_EQ(event.payload.size(), 2u);
  }
  EXPECT_TRUE(
      eventually([&] { return transcription_->has_engine() && transcription_->engine_holder_token() == 0; }));
  EXPECT_FALSE(transcription_->stream_active());
}

TEST_F(LivePreviewDictation, ACancelResetsTheStreamAndGivesTheEngineBack) {
  record(parakeet_test::test_audio(1.0));
  ASSERT_TRUE(eventually([&] { return transcription_->stream_active(); }));
  cancel_current_operation(*app_);
  EXPECT_TRUE(
      eventually([&] { return transcription_->has_engine() && transcription_->engine_holder_token() == 0; }));
  EXPECT_FALSE(transcription_->stream_active());
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(pasted().empty());
}

TEST_F(LivePreviewDictation, ACancelledPreviewFeedsNothingOfWhatWasQueuedAndFreesTheNextOne) {
  // A running load holds the worker back while the recording's chunks queue up behind it.
  auto load = transcription_->try_claim_loading();
  ASSERT_TRUE(load);
  transcription_->start_stream();
  const std::vector<float> audio = parakeet_test::test_audio(2.0);
  for (size_t at = 0; at < audio.size(); at += 1600)
    transcription_->stream_slot()->push(
        std::span(audio).subspan(at, std::min<size_t>(1600, audio.size() - at)));
  transcription_->cancel_stream();
  load.reset();

  ASSERT_TRUE(eventually([&] { return !transcription_->live_preview_running(); }));
  EXPECT_TRUE(log_.has({"Live preview cancelled before its stream began"}));
  EXPECT_FALSE(log_.has({"Live streaming transcription started"}));
  EXPECT_TRUE(app_->events_named("stream-text-event").empty());
  EXPECT_TRUE(transcription_->has_engine());
  EXPECT_EQ(transcription_->engine_holder_token(), 0u);
  EXPECT_FALSE(transcription_->stream_active());

  // The next dictation gets a preview of its own and its text.
  record(parakeet_test::test_audio(1.0));
  EXPECT_TRUE(eventually([&] { return log_.has({"Live streaming transcription started"}); }));
  stop();
  ASSERT_TRUE(wait_session_end());
  EXPECT_TRUE(log_.has({"Live preview finalized in"}));
  EXPECT_TRUE(app_->events_named("transcription-error").empty());
}

TEST_F(LivePreviewDictation, APreviewWithoutAnEngineNeverHoldsTheEngineSlotWhileItDrains) {
  transcription_->unload_model();
  transcription_->start_stream();
  ASSERT_TRUE(eventually([&] { return log_.has({"was unloaded before streaming could begin"}); }));
  // Loads, status reads and the idle watcher take the engine slot; they must not wait for the
  // preview's recording to end.
  EXPECT_FALSE(transcription_->has_engine());
  EXPECT_TRUE(transcription_->load_model("tiny-whisper").ok());
  EXPECT_FALSE(transcription_->finish_live_stream(10s).has_value());
}

// Where a cancel lands, and what must be left afterwards.
struct CancelCase {
  std::string name;
  enum class When { Recording, ExtraBuffer, Transcribing, PasteQueued } when;
  size_t rows;
  std::string log;
};

class CancelCheckpoints : public ScriptedDictation, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelCheckpoints, ProduceNoOutput) {
  const CancelCase& c = GetParam();
  using When = CancelCase::When;
  if (c.when == When::ExtraBuffer) settings([](AppSettings& s) { s.extra_recording_buffer_ms = 5000; });
  if (c.when == When::Transcribing) gate_->close();

  record(std::vector<float>(24000, 0.25f));
  if (c.when == When::Recording) {
    cancel_current_operation(*app_);
    EXPECT_TRUE(
        eventually([&] { return log_.has({"Coordinator received cancel recording_was_active=true"}); }));
  } else {
    stop();
    if (c.when == When::ExtraBuffer) {
      ASSERT_TRUE(eventually([&] { return log_.has({"Extra recording buffer: sleeping 5000ms"}); }));
    }
    if (c.when == When::Transcribing) {
      ASSERT_TRUE(gate_->wait_running());
    }
    if (c.when == When::PasteQueued) {
      ASSERT_TRUE(wait_session_end());
    }
    cancel_current_operation(*app_);
    gate_->release();
    ASSERT_TRUE(wait_session_end());
  }
  app_->drain_main_thread();

  EXPECT_TRUE(pasted().empty());
  EXPECT_EQ(entries().size(), c.rows);
  // A recording goes with its row: none is left without one.
  EXPECT_EQ(recordings().size(), c.rows);
  EXPECT_TRUE(app_->events_named("transcription-error").empty());
  EXPECT_TRUE(app_->events_named("paste-error").empty());
  if (!c.log.empty()) {
    EXPECT_TRUE(log_.has({c.log})) << c.log;
  }
  // The next dictation works as usual.
  settings([](AppSettings& s) { s.extra_recording_buffer_ms = 0; });
  record(std::vector<float>(24000, 0.25f));
  ASSERT_TRUE(finish_dictation());
  EXPECT_EQ(pasted(), std::vector<std::string>{"scripted words"});
}

INSTANTIATE_TEST_SUITE_P(
    Dictation, CancelCheckpoints,
    ::testing::Values(CancelCase{"WhileRecording", CancelCase::When::Recording, 0, ""},
                      CancelCase{"DuringTheExtraBuffer", CancelCase::When::ExtraBuffer, 0,
                                 "Recording stop cancelled during extra buffer"},
                      CancelCase{"WhileTranscribing", CancelCase::When::Transcribing, 0,
                                 "Transcription operation cancelled before output handling"},
                      // The row is stored before the paste is handed over; the paste itself is dropped.
                      CancelCase{"AfterThePasteWasHandedOver", CancelCase::When::PasteQueued, 1,
                                 "Transcription operation cancelled before paste"}),
    [](const ::testing::TestParamInfo<CancelCase>& param_info) { return param_info.param.name; });

// CPU time of the whole process, in microseconds.
int64_t process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

class HeavyEngineDictation : public DictationFixture {
 protected:
  void SetUp() override { start(EngineKind::HeavyWhisper); }
};

// A cancel while the model computes stops the computation: the process spends a small part
// of a whole dictation's CPU after it, and the dictation leaves nothing behind.
TEST_F(HeavyEngineDictation, ACancelDuringTheRunStopsItsComputation) {
  const std::vector<float> audio = speech_like(1.0);
  record(audio);
  const int64_t whole_start = process_cpu_us();
  ASSERT_TRUE(finish_dictation());
  const int64_t whole_cpu = process_cpu_us() - whole_start;
  ASSERT_EQ(entries().size(), 1u);

  record(audio);
  const int64_t start = process_cpu_us();
  stop();
  // The cancel lands once the dictation has spent a fifth of a whole one's CPU: inside the run.
  ASSERT_TRUE(
      eventually([&] { return process_cpu_us() - start >= whole_cpu / 5 || finished_sessions() >= 2; }));
  ASSERT_LT(finished_sessions(), 2) << "the run ended before the cancel";
  const int64_t cancelled_at = process_cpu_us();
  cancel_current_operation(*app_);
  ASSERT_TRUE(wait_session_end());
  const int64_t after_cancel = process_cpu_us() - cancelled_at;
  app_->drain_main_thread();

  EXPECT_LT(after_cancel, whole_cpu / 5) << "a whole dictation took " << whole_cpu << " us of CPU";
  EXPECT_EQ(entries().size(), 1u);
  EXPECT_EQ(recordings().size(), 1u);  // the cancelled dictation's recording goes with it
  EXPECT_EQ(pasted().size(), 1u);
  EXPECT_TRUE(app_->events_named("transcription-error").empty());
  EXPECT_TRUE(log_.has({"Transcription operation cancelled"}));

  // The next dictation runs to its end.
  record(audio);
  ASSERT_TRUE(finish_dictation());
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(pasted().size(), 2u);
}

TEST_F(ScriptedDictation, TwoDictationsInOneSecondKeepBothRecordings) {
  for (int i = 0; i < 2; ++i) {
    record(std::vector<float>(16000 + 1000 * i, 0.25f));
    stop();
    ASSERT_TRUE(wait_session_end());
  }
  const auto rows = entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].file_name, rows[1].file_name);
  // Newest first; the recorder rounds up to whole 256-sample frames.
  const size_t fed[] = {17000, 16000};
  for (size_t i = 0; i < rows.size(); ++i) {
    auto saved = read_wav_samples(history_->recordings_dir() / rows[i].file_name);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_GE(saved.value().size(), fed[i]);
    EXPECT_LT(saved.value().size(), fed[i] + 256);
  }
}

TEST_F(ScriptedDictation, PasteOfAnEarlierDictationLeavesTheNextOnesOverlayAlone) {
  record(std::vector<float>(24000, 0.25f));
  stop();
  ASSERT_TRUE(wait_session_end());
  // The paste still waits for the main thread while the next dictation starts.
  record(std::vector<float>(24000, 0.25f));
  const size_t hides = app_->events_named("hide-overlay").size();
  app_->drain_main_thread();
  EXPECT_EQ(pasted(), std::vector<std::string>{"scripted words"});
  EXPECT_EQ(app_->events_named("hide-overlay").size(), hides);
  EXPECT_TRUE(audio_->is_recording());
  stop();
  ASSERT_TRUE(wait_session_end());
}

// Post-processing through a provider on 127.0.0.1 that stalls or drops the connection.
class PostProcessedDictation : public ScriptedDictation {
 protected:
  void SetUp() override {
    ScriptedDictation::SetUp();
    server_ = std::make_unique<testing::TestHttpServer>([](const testing::TestRequest& r) {
      testing::TestResponse response;
      response.headers = {{"Content-Type", "application/json"}};
      response.body = R"({"choices":[{"message":{"content":"polished words"}}]})";
      if (r.target.starts_with("/stall")) response.head_delay = 60s;
      if (r.target.starts_with("/drop")) response.cut_after = 5;
      return response;
    });
    saved_timeouts_ = llm::llm_http_timeouts();
  }
  void TearDown() override {
    server_->release_stalls();
    llm::llm_http_timeouts() = saved_timeouts_;
    ScriptedDictation::TearDown();
    server_.reset();
  }
  void use_provider(const std::string& path) {
    settings([&](AppSettings& s) {
      PostProcessProvider provider;
      provider.id = "custom";
      provider.label = "Custom";
      provider.base_url = server_->url(path);
      s.post_process_providers = {provider};
      s.post_process_provider_id = "custom";
      s.post_process_models["custom"] = "local-model";
      s.post_process_prompts = {LLMPrompt{"p", "Polish", "Polish: ${output}"}};
      s.post_process_selected_prompt_id = "p";
    });
  }
  // Records 1.5 s through the post-processing shortcut and stops; false when recording did not start.
  bool record_post_processed() {
    coordinator_->send_to_coordinator("transcribe_with_post_process", "CLI", true, ShortcutActivation::Toggle,
                                      0ns, true);
    if (!eventually([&] { return audio_->is_recording(); })) return false;
    host_->feed(std::vector<float>(24000, 0.25f));
    host_->wait_until_fed();
    stop("transcribe_with_post_process");
    return true;
  }
  std::unique_ptr<testing::TestHttpServer> server_;
  llm::HttpTimeouts saved_timeouts_;
};

TEST_F(PostProcessedDictation, ThePolishedTextIsPastedAndStoredBesideTheRawText) {
  use_provider("/ok");
  ASSERT_TRUE(record_post_processed());
  ASSERT_TRUE(wait_session_end());
  app_->drain_main_thread();
  EXPECT_EQ(pasted(), std::vector<std::string>{"polished words"});
  const auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "scripted words");
  EXPECT_EQ(rows[0].post_processed_text, std::optional<std::string>("polished words"));
  EXPECT_EQ(rows[0].post_process_prompt, std::optional<std::string>("Polish: ${output}"));
  EXPECT_TRUE(rows[0].post_process_requested);
}

TEST_F(PostProcessedDictation, AProviderThatStallsOrDropsLeavesTheRawTextPastedAndSaved) {
  llm::llm_http_timeouts().stall = 1s;
  for (const std::string path : {"/stall", "/drop"}) {
    use_provider(path);
    ASSERT_TRUE(record_post_processed()) << path;
    ASSERT_TRUE(wait_session_end()) << path;
    app_->drain_main_thread();
  }
  EXPECT_EQ(pasted(), (std::vector<std::string>{"scripted words", "scripted words"}));
  const auto rows = entries();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) EXPECT_EQ(row.post_processed_text, std::nullopt);
  EXPECT_TRUE(log_.has(
      {"LLM post-processing failed for provider 'custom': HTTP request failed (kind: request, timeout"}));
  EXPECT_TRUE(log_.has(
      {"LLM post-processing failed for provider 'custom': Failed to parse API response (kind: body"}));
}

TEST_F(PostProcessedDictation, ACancelAbandonsThePendingRequest) {
  use_provider("/stall");
  ASSERT_TRUE(record_post_processed());
  ASSERT_TRUE(eventually([&] { return !server_->requests().empty(); }));
  cancel_current_operation(*app_);
  // The stall lasts a minute; the session ends long before, without a row or a paste.
  ASSERT_TRUE(eventually([&] { return finished_sessions() >= sessions_started_; }, 20s));
  app_->drain_main_thread();
  EXPECT_TRUE(pasted().empty());
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(recordings().empty());
  EXPECT_TRUE(log_.has({"Transcription operation cancelled during output handling"}));
}

TEST(RecordingFile, ASecondReservationInTheSameSecondGetsItsOwnName) {
  const fs::path folder =
      fs::temp_directory_path() / ("parlen_reserve_" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  std::ofstream(folder / "parlen-100.wav") << "earlier dictation";
  auto second = reserve_recording_file(folder, 100);
  auto third = reserve_recording_file(folder, 100);
  auto other_second = reserve_recording_file(folder, 101);
  ASSERT_TRUE(second.ok() && third.ok() && other_second.ok());
  EXPECT_EQ(second.value(), "parlen-100-1.wav");
  EXPECT_EQ(third.value(), "parlen-100-2.wav");
  EXPECT_EQ(other_second.value(), "parlen-101.wav");
  std::ifstream earlier(folder / "parlen-100.wav");
  std::string content((std::istreambuf_iterator<char>(earlier)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "earlier dictation");
  EXPECT_EQ(fs::status(folder / "parlen-100-1.wav").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto missing = reserve_recording_file(folder / "absent", 5);
  EXPECT_FALSE(missing.ok());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace parlen::testing_dictation
