// What the running application does around a dictation, with its managers registered as the
// desktop set-up registers them: commands through the application's dispatch, the idle
// watcher while a recording runs, the history events the pages receive.

#include <gtest/gtest.h>

#include <atomic>

#include "src/lib/commands/app_command_set.h"
#include "tests/src/actions/dictation_fixture.h"
#include "tests/src/lib/commands/call_command.h"

namespace parlen::testing_dictation {
namespace {

using testing_commands::Answer;

// Calls a command as a page would, and waits for its answer.
Answer call(const std::shared_ptr<InMemoryAppHandle>& app, const std::string& name, const std::string& body) {
  static const std::shared_ptr<InvokeDispatch> dispatch = build_app_dispatch();
  return testing_commands::call_command(*dispatch, app, name, body);
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

class WhisperDictationWiring : public DictationFixture {
 protected:
  void SetUp() override { start(EngineKind::Whisper); }
};

TEST_F(WhisperDictationWiring, AStoredDictationIsTranscribedAgainThroughTheDispatch) {
  record(whisper_test::test_audio(1.5));
  ASSERT_TRUE(finish_dictation());
  auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  const int64_t id = rows[0].id;
  // A text the model never writes, so the answer shows the entry was transcribed again.
  ASSERT_TRUE(history_->update_transcription(id, "stale words", std::nullopt, std::nullopt).ok());
  app_->clear_events();

  const Answer retry =
      call(app_, "retry_history_entry_transcription", "{\"id\": " + std::to_string(id) + "}");
  ASSERT_TRUE(retry.ok) << retry.value.dump();
  EXPECT_EQ(retry.value, nullptr);

  rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].transcription_text, "stale words");
  const auto events = app_->events_named("history-update-payload");
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::ordered_json& payload = events[0].payload;
  EXPECT_EQ(payload, history::to_json(history::HistoryUpdatePayload::updated(rows[0])));
  // The pages get the record's members in their declared order.
  EXPECT_EQ(keys_of(payload), (std::vector<std::string>{"action", "entry"}));
  EXPECT_EQ(
      keys_of(payload["entry"]),
      (std::vector<std::string>{"id", "file_name", "timestamp", "saved", "title", "transcription_text",
                                "post_processed_text", "post_process_prompt", "post_process_requested"}));
}

class ScriptedDictationWiring : public DictationFixture {
 protected:
  void SetUp() override { start(EngineKind::Scripted); }
};

// The footer asks whether a model is on its way: it is, exactly while none is current.
TEST_F(ScriptedDictationWiring, ModelLoadingMeansNoCurrentModel) {
  EXPECT_EQ(call(app_, "is_model_loading", "{}").value, false);
  transcription_->unload_model();
  EXPECT_EQ(call(app_, "is_model_loading", "{}").value, true);
  ASSERT_TRUE(transcription_->load_model("tiny-whisper").ok());
  EXPECT_EQ(call(app_, "is_model_loading", "{}").value, false);
}

// The user quit while the text was on its way: the paste cannot reach the main thread any more,
// which the task says, resetting the overlay and tray itself; the row is stored before.
TEST_F(ScriptedDictationWiring, APasteAfterTheMainLoopEndedIsReportedNotLost) {
  record(std::vector<float>(24000, 0.25f));
  app_->end_main_loop();
  stop();
  ASSERT_TRUE(wait_session_end());
  EXPECT_TRUE(log_.has({"ERROR", "Failed to run paste on main thread: the main loop has ended"}));
  EXPECT_EQ(app_->drain_main_thread(), 0u);
  EXPECT_TRUE(pasted().empty());
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].transcription_text, "scripted words");
}

// The model went away while the user spoke: the error reaches the page, the recording keeps a
// row with empty text, nothing is pasted.
TEST_F(ScriptedDictationWiring, ATranscriptionErrorIsAnnouncedAndKeepsAnEmptyRow) {
  record(std::vector<float>(24000, 0.25f));
  transcription_->unload_model();
  ASSERT_TRUE(finish_dictation());
  const auto errors = app_->events_named("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, "Model is not loaded for transcription.");
  EXPECT_TRUE(log_.has({"ERROR", "Transcription failed: Model is not loaded for transcription."}));
  const auto rows = entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transcription_text, "");
  EXPECT_TRUE(pasted().empty());
  EXPECT_TRUE(app_->events_named("transcription-warning").empty());
}

// A microphone that cannot open ends the start: the page learns what kind of failure it was,
// nothing records, and the next start works.
TEST_F(ScriptedDictationWiring, AMicrophoneThatCannotOpenIsClassifiedAndTheNextStartWorks) {
  struct Case {
    const char* error;
    const char* kind;
  };
  for (const Case& c : {Case{"No input device found", "no_input_device"},
                        Case{"No sound server is running", "no_sound_server"},
                        Case{"Permission denied by the sound server", "microphone_permission_denied"},
                        Case{"device busy", "unknown"}}) {
    SCOPED_TRACE(c.error);
    app_->clear_events();
    host_->fail_build(c.error);
    toggle();
    ASSERT_TRUE(eventually([&] { return !app_->events_named("recording-error").empty(); }));
    const auto failures = app_->events_named("recording-error");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].payload["error_type"], c.kind);
    EXPECT_NE(failures[0].payload["detail"].get<std::string>().find(c.error), std::string::npos)
        << failures[0].payload.dump();
    EXPECT_FALSE(audio_->is_recording());
    host_->fail_build(std::nullopt);
  }
  record(std::vector<float>(24000, 0.25f));
  ASSERT_TRUE(finish_dictation());
  EXPECT_EQ(pasted(), std::vector<std::string>{"scripted words"});
}

// A watcher that checks often against a clock the test moves.
class IdleDictationWiring : public DictationFixture {
 protected:
  void SetUp() override {
    start(EngineKind::Scripted, [clock = clock_](TranscriptionManager::Options& options) {
      options.idle_check_period = std::chrono::milliseconds(2);
      options.now_ms = [clock] { return clock->load(); };
    });
    settings([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Sec15; });
  }
  std::shared_ptr<std::atomic<uint64_t>> clock_ = std::make_shared<std::atomic<uint64_t>>(wall_clock_ms());
};

TEST_F(IdleDictationWiring, ADictationLongerThanTheUnloadLimitKeepsItsModel) {
  record(std::vector<float>(24000, 0.25f));
  // A minute passes while the user speaks.
  const uint64_t later = clock_->fetch_add(60'000) + 60'000;
  ASSERT_TRUE(eventually(
      [&] { return transcription_->last_activity_ms() == later || !transcription_->has_engine(); }));
  EXPECT_TRUE(transcription_->has_engine());
  ASSERT_TRUE(finish_dictation());
  expect_stored_and_pasted("scripted words");
  EXPECT_TRUE(app_->events_named("transcription-error").empty());
}

// Counts the engines the scripted builder makes.
class ReloadWiring : public DictationFixture {
 protected:
  void SetUp() override {
    start(EngineKind::Scripted, [builds = builds_](TranscriptionManager::Options& options) {
      options.engine_builder = [inner = options.engine_builder, builds](const EngineBuildRequest& request,
                                                                        AppHandle& app) {
        ++*builds;
        return inner(request, app);
      };
    });
  }
  void dictate() {
    record(std::vector<float>(24000, 0.25f));
    stop();
    ASSERT_TRUE(wait_session_end());
    app_->drain_main_thread();
  }
  std::shared_ptr<std::atomic<int>> builds_ = std::make_shared<std::atomic<int>>(0);
};

// A new accelerator or GPU takes effect at the next dictation: its start builds the engine again,
// once; the dictation after it keeps that engine.
TEST_F(ReloadWiring, AnAcceleratorChangeRebuildsTheEngineAtTheNextDictationOnly) {
  struct Case {
    const char* command;
    const char* body;
    std::function<bool(const AppSettings&)> stored;
  };
  const Case cases[] = {
      {"change_transcribe_accelerator_setting", R"({"accelerator": "cpu"})",
       [](const AppSettings& s) { return s.transcribe_accelerator == TranscribeAcceleratorSetting::Cpu; }},
      {"change_ort_accelerator_setting", R"({"accelerator": "cpu"})",
       [](const AppSettings& s) { return s.ort_accelerator == OrtAcceleratorSetting::Cpu; }},
      {"change_transcribe_gpu_device", R"({"device": "[\"Vulkan\",\"id\",\"0\"]"})",
       [](const AppSettings& s) { return s.transcribe_gpu_device == "[\"Vulkan\",\"id\",\"0\"]"; }},
  };
  dictate();
  int builds = *builds_;
  EXPECT_EQ(builds, 1) << "the fixture's load only";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Answer answer = call(app_, c.command, c.body);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_TRUE(c.stored(load_stored_settings(*app_)));
    EXPECT_EQ(*builds_, builds) << "the change alone loads nothing";
    dictate();
    EXPECT_EQ(*builds_, ++builds);
    dictate();
    EXPECT_EQ(*builds_, builds);
  }
  EXPECT_EQ(pasted(), std::vector<std::string>(7, "scripted words"));
  EXPECT_TRUE(app_->events_named("transcription-error").empty());
}

class CappedDictationWiring : public DictationFixture {
 protected:
  void SetUp() override { start(EngineKind::CappedMoonshine); }
};

TEST_F(CappedDictationWiring, TextCutAtTheModelsCapIsStoredPastedAndFlagged) {
  record(std::vector<float>(24000, 0.25f));
  ASSERT_TRUE(finish_dictation());
  // The designed text is "the cat sat on a mat."; three positions hold its first three words.
  // Three positions are also a window of 0.75 s, so the 1.5 s recording runs in pieces cut in
  // the middle of its quietest stretches (three here), each cut at its cap; one warning.
  expect_stored_and_pasted("the cat sat the cat sat the cat sat");
  EXPECT_TRUE(app_->events_named("transcription-error").empty());
  const std::string warning = cut_short_warning(
      "run: output truncated: decode hit the context/generation cap before end-of-stream (status 18)");
  const auto warnings = app_->events_named("transcription-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].payload, warning);
  EXPECT_TRUE(log_.has({"WARN", warning}));
}

using PreviewWiring = LivePreviewFixture;

TEST_F(PreviewWiring, APreviewWorkerIsAJobTheHandleWaitsFor) {
  // A running load holds the worker back, so it is still there when the handle is asked.
  auto load = transcription_->try_claim_loading();
  ASSERT_TRUE(load);
  ASSERT_TRUE(app_->wait_for_detached_work(std::chrono::milliseconds(0)));
  transcription_->start_stream();
  EXPECT_FALSE(app_->wait_for_detached_work(std::chrono::milliseconds(0)));
  transcription_->cancel_stream();
  load.reset();
  EXPECT_TRUE(app_->wait_for_detached_work(60s));
  EXPECT_FALSE(transcription_->live_preview_running());
}

}  // namespace
}  // namespace parlen::testing_dictation
