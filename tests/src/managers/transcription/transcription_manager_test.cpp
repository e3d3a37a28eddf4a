/*
 * Drives a TranscriptionManager through loading, running, unloading, background loads and idle
 * unloads, with fake engines in place of real ones. The usual path is create(), then load_model,
 * which calls the engine builder, then transcribe_samples, which hands the samples to the engine.
 * Results are read from the returned value, from the model-state-changed events kept by app_, and
 * from the counters in script_. Tests that need their own builder, clock or recording probe still
 * call create() first, because it fills models_, and then replace manager_. The background and
 * idle tests store their settings before any manager exists.
 */
#include "src/managers/transcription/transcription_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <thread>

#include "tests/src/managers/transcription/transcription_test_env.h"
#include "tests/support/eventually.h"

namespace parlen::testing {
namespace {

using namespace std::chrono_literals;

// 16,000 samples make one second at 16 kHz. What matters here is that the buffer is not empty,
// since empty input takes a path that needs no engine.
const std::vector<float> kOneSecond(16000, 0.1f);

using parlen_test::eventually;

using ManagerTest = TranscriptionTestEnv;

TEST_F(ManagerTest, LoadStoresTheEngineAndAnnouncesStartAndCompletion) {
  auto& manager = create();
  ASSERT_TRUE(manager.load_model("tiny").ok());
  EXPECT_EQ(manager.get_current_model(), "tiny");
  EXPECT_EQ(manager.loaded_backend_name(), "fake-cpu");
  EXPECT_EQ(state_events(), (std::vector<std::string>{"loading_started", "loading_completed"}));
  // Index 1 is loading_completed, the second of the two events compared above.
  const auto events = app_->events_named("model-state-changed");
  EXPECT_EQ(events[1].payload.at("model_id"), "tiny");
  EXPECT_FALSE(events[1].payload.at("model_name").is_null());
  EXPECT_TRUE(events[1].payload.at("error").is_null());
}

TEST_F(ManagerTest, UnknownModelFailsOnceAndKeepsTheLoadedEngine) {
  auto& manager = create();
  ASSERT_TRUE(manager.load_model("tiny").ok());
  // Drops the two events of the successful load, so that index 1 below is the failure of the
  // second one.
  app_->clear_events();
  auto loaded = manager.load_model("nope");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Model not found: nope");
  EXPECT_EQ(state_events(), (std::vector<std::string>{"loading_started", "loading_failed"}));
  const auto failed = app_->events_named("model-state-changed")[1].payload;
  EXPECT_TRUE(failed.at("model_name").is_null());
  EXPECT_EQ(failed.at("error"), "Model not found: nope");
  // The front-end receives the record's fields in declaration order.
  EXPECT_EQ(
      failed.dump(),
      R"({"event_type":"loading_failed","model_id":"nope","model_name":null,"error":"Model not found: nope"})");
  // An id that cannot be found leaves the old engine in place. A load that gets as far as a
  // failing builder does not, as the next test shows.
  EXPECT_EQ(manager.get_current_model(), "tiny");
  EXPECT_TRUE(manager.has_engine());
}

TEST_F(ManagerTest, FailedConstructionLeavesNothingLoaded) {
  auto& manager = create();
  ASSERT_TRUE(manager.load_model("tiny").ok());
  // Set after the first load, which therefore succeeds. The builder reads the script again at each
  // build, so only the second load fails.
  script_->build_error = "bad magic";
  auto loaded = manager.load_model("tiny");
  ASSERT_FALSE(loaded.ok());
  // The text comes from fake_builder: an error that the builder returns is passed on without a
  // further prefix.
  EXPECT_EQ(loaded.error(), "Failed to load whisper model tiny: bad magic");
  EXPECT_FALSE(manager.has_engine());
  EXPECT_EQ(manager.get_current_model(), std::nullopt);
  // The count went to 1 with the first load and is back at 0. The old engine was destroyed, and
  // the failing build returned before it made a new one.
  EXPECT_EQ(script_->alive, 0);
  EXPECT_EQ(state_events().back(), "loading_failed");
}

TEST_F(ManagerTest, ReloadingTheSameModelBuildsItAgainWithOneEngineAlive) {
  auto& manager = create();
  ASSERT_TRUE(manager.load_model("tiny").ok());
  ASSERT_TRUE(manager.load_model("tiny").ok());
  // Two builds with one engine left alive mean that the first engine was destroyed by the time the
  // second load returned; nothing is reused for an equal id.
  EXPECT_EQ(script_->builds, 2);
  EXPECT_EQ(script_->alive, 1);
}

TEST_F(ManagerTest, ExceptionInTheBuilderIsReportedAsAFailedLoad) {
  create();
  auto throwing = [](const EngineBuildRequest&, AppHandle&) -> Result<std::unique_ptr<LoadedEngine>> {
    throw std::runtime_error("builder blew up");
  };
  // The builder is fixed when the manager is constructed, and create() overwrites engine_builder
  // with the fake one. A test with its own builder therefore has to replace the manager.
  manager_.reset();
  manager_ = TranscriptionManager::create(*app_, models_, {.engine_builder = throwing});
  auto loaded = manager_->load_model("tiny");
  ASSERT_FALSE(loaded.ok());
  // For a thrown exception the manager adds its own prefix to what(), unlike an error that the
  // builder returns.
  EXPECT_EQ(loaded.error(), "Failed to load model tiny: builder blew up");
}

TEST_F(ManagerTest, PathProblemsNameTheModel) {
  // The complete tiny.bin from SetUp is there as well. The partial file beside it is enough to
  // refuse the load, although the registry still lists the model as downloaded.
  write_file(models() / "tiny.bin.partial", "half");
  auto& manager = create();
  auto incomplete = manager.load_model("tiny");
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error(), "Model file is incomplete: tiny");
  EXPECT_TRUE(models_->get_model_info("tiny")->is_downloaded);

  // Now only the partial file is left, which gives the other error: the complete file is looked
  // for first.
  fs::remove(models() / "tiny.bin");
  auto missing = manager.load_model("tiny");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Complete model file not found: tiny");
  // The registry is told the file vanished: a discovered model leaves it.
  EXPECT_FALSE(models_->get_model_info("tiny").has_value());
}

TEST_F(ManagerTest, CatalogFileNameThatLeavesTheModelsFolderIsRefused) {
  auto& manager = create();
  // Joined to data/models, this name would resolve to data/outside.bin, one level above the models
  // folder.
  ASSERT_TRUE(models_->with_model("tiny", [](ModelInfo& m) { m.filename = "../outside.bin"; }));
  // The file really exists, so the refusal must come from the name and not from a missing file.
  write_file(root_ / "data" / "outside.bin", "x");
  auto loaded = manager.load_model("tiny");
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().find("not a plain relative path"), std::string::npos) << loaded.error();
  // The path is checked before the builder is called, so no engine ever sees it.
  EXPECT_EQ(script_->builds, 0);
}

TEST_F(ManagerTest, HubModelFallsBackToMainAndThenToTheModelsFolder) {
  create();
  // The hub cache layout under HF_HOME: the slash of org/tiny becomes two dashes, refs/main holds
  // a commit id, and snapshots has a folder named after that id. The line break after abc123 has
  // to be trimmed, or the folder would not be found.
  const fs::path repo = root_ / "hf" / "hub" / "models--org--tiny";
  write_file(repo / "refs" / "main", "abc123\n");
  write_file(repo / "snapshots" / "abc123" / "tiny.gguf", "weights");
  ASSERT_TRUE(models_->with_model("tiny", [](ModelInfo& m) {
    m.filename = "tiny.gguf";
    // There is no refs/v1 in the cache, so the lookup of the wanted revision fails and main is
    // tried next.
    m.source = HuggingFaceSource{"org/tiny", "v1"};
  }));
  fs::path seen;
  manager_.reset();
  manager_ = TranscriptionManager::create(
      *app_, models_,
      {.engine_builder = [&](const EngineBuildRequest& request,
                             AppHandle&) -> Result<std::unique_ptr<LoadedEngine>> {
        // load_model calls the builder before it returns, so each assertion below can read the
        // path straight after the load.
        seen = request.path;
        return std::unique_ptr<LoadedEngine>(std::make_unique<FakeEngine>(script_));
      }});
  ASSERT_TRUE(manager_->load_model("tiny").ok());
  EXPECT_EQ(seen, repo / "snapshots" / "abc123" / "tiny.gguf");

  // Not in the cache: the models folder's complete file wins and a stray partial goes.
  fs::remove_all(repo);
  write_file(models() / "tiny.gguf", "weights");
  // For the plain tiny.bin a partial file beside the complete one fails the load. For this hub
  // model it is deleted and the load goes on.
  write_file(models() / "tiny.gguf.partial", "half");
  ASSERT_TRUE(manager_->load_model("tiny").ok());
  EXPECT_EQ(seen, models() / "tiny.gguf");
  EXPECT_FALSE(fs::exists(models() / "tiny.gguf.partial"));
}

TEST_F(ManagerTest, TranscribesCleansAndKeepsTheEngine) {
  auto& manager = create();
  script_->run = [](const std::vector<float>& samples, const EngineRunRequest&) -> Result<EngineRunOutput> {
    EngineRunOutput out;
    // A filler word, a run of three spaces and padding at both ends: each has to go to give "hello
    // there".
    out.text = "  um hello   there  ";
    out.handed_language = "en";
    out.model_languages = {"en"};
    // The engine gets the whole buffer, with nothing padded or cut off.
    EXPECT_EQ(samples.size(), 16000u);
    return out;
  };
  ASSERT_TRUE(manager.load_model("tiny").ok());
  auto text = manager.transcribe_samples(kOneSecond);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "hello there");
  EXPECT_TRUE(manager.has_engine());
}

TEST_F(ManagerTest, EmptyInputNeedsNoEngine) {
  auto& manager = create();
  // No model was loaded, yet this succeeds with an empty text, so empty input is handled before
  // the missing engine is reported.
  auto text = manager.transcribe_samples({});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "");
}

TEST_F(ManagerTest, NothingLoadedIsAnError) {
  auto& manager = create();
  auto text = manager.transcribe_samples(kOneSecond);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Model is not loaded for transcription.");
}

TEST_F(ManagerTest, EngineErrorCarriesTheEngineLabelAndKeepsTheEngine) {
  auto& manager = create();
  script_->run = [](const std::vector<float>&, const EngineRunRequest&) -> Result<EngineRunOutput> {
    return make_error("backend error (status 4)");
  };
  ASSERT_TRUE(manager.load_model("tiny").ok());
  auto text = manager.transcribe_samples(kOneSecond);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Parlen Speech transcription failed: backend error (status 4)");
  // A returned error is an ordinary outcome and the engine goes on serving. Only a thrown
  // exception unloads it, as the next test shows.
  EXPECT_TRUE(manager.has_engine());
}

TEST_F(ManagerTest, ExceptionInARunUnloadsTheModelAndIsReported) {
  auto& manager = create();
  script_->run = [](const std::vector<float>&, const EngineRunRequest&) -> Result<EngineRunOutput> {
    throw std::runtime_error("index out of range");
  };
  ASSERT_TRUE(manager.load_model("tiny").ok());
  // Leaves out the load's own events, so the single event counted below is the unload.
  app_->clear_events();
  auto text = manager.transcribe_samples(kOneSecond);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(
      text.error(),
      "Transcription engine panicked: index out of range. The model has been unloaded and will reload on "
      "next attempt.");
  EXPECT_FALSE(manager.has_engine());
  EXPECT_EQ(manager.get_current_model(), std::nullopt);
  EXPECT_EQ(script_->alive, 0);
  const auto events = app_->events_named("model-state-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.at("event_type"), "unloaded");
  // The event carries a shorter text than the caller gets: the cause alone, without the advice
  // about reloading.
  EXPECT_EQ(events[0].payload.at("error"), "Engine panicked: index out of range");
  // The manager stays usable.
  EXPECT_EQ(manager.transcribe_samples(kOneSecond).error(), "Model is not loaded for transcription.");
}

TEST_F(ManagerTest, UnloadDuringARunDropsTheStaleEngine) {
  auto& manager = create();
  script_->run = [&](const std::vector<float>&, const EngineRunRequest&) -> Result<EngineRunOutput> {
    // Runs on the same thread in the middle of transcribe_samples. It would hang if that call kept
    // a plain mutex locked that unload_model needs too.
    manager_->unload_model();
    EngineRunOutput out;
    out.text = "still here";
    return out;
  };
  ASSERT_TRUE(manager.load_model("tiny").ok());
  auto text = manager.transcribe_samples(kOneSecond);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "still here");
  // The run finishes on its borrowed engine and its text still counts, but afterwards the engine
  // is destroyed instead of going back into the slot.
  EXPECT_FALSE(manager.has_engine());
  EXPECT_EQ(script_->alive, 0);
}

TEST_F(ManagerTest, SecondRunWhileTheEngineIsBorrowedFindsNoEngine) {
  auto& manager = create();
  std::optional<Result<std::string>> nested;
  script_->run = [&](const std::vector<float>& samples, const EngineRunRequest&) -> Result<EngineRunOutput> {
    // The outer call has taken the engine out of its slot, so the inner one fails at once instead
    // of waiting for it, with the same error as when nothing is loaded. It never reaches the
    // script, so this function is not entered again.
    if (!nested) nested.emplace(manager_->transcribe_samples(samples));
    EngineRunOutput out;
    out.text = "outer";
    return out;
  };
  ASSERT_TRUE(manager.load_model("tiny").ok());
  ASSERT_TRUE(manager.transcribe_samples(kOneSecond).ok());
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->error(), "Model is not loaded for transcription.");
}

TEST_F(ManagerTest, ImmediatelyPolicyUnloadsAfterEachUse) {
  auto& manager = create();
  set_settings([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Immediately; });
  ASSERT_TRUE(manager.load_model("tiny").ok());
  ASSERT_TRUE(manager.transcribe_samples(kOneSecond).ok());
  EXPECT_FALSE(manager.has_engine());
  EXPECT_EQ(state_events().back(), "unloaded");

  // The run above emptied the slot, so the second half needs a fresh engine.
  ASSERT_TRUE(manager.load_model("tiny").ok());
  // Empty input skips the engine but still counts as a use, so the policy unloads here too.
  ASSERT_TRUE(manager.transcribe_samples({}).ok());
  EXPECT_FALSE(manager.has_engine());
}

TEST_F(ManagerTest, UnloadTwiceEmitsTwice) {
  auto& manager = create();
  ASSERT_TRUE(manager.load_model("tiny").ok());
  app_->clear_events();
  manager.unload_model();
  // Nothing is loaded any more, yet the event goes out again: listeners must accept a repeated
  // "unloaded".
  manager.unload_model();
  EXPECT_EQ(state_events(), (std::vector<std::string>{"unloaded", "unloaded"}));
  const auto payload = app_->events_named("model-state-changed")[0].payload;
  EXPECT_TRUE(payload.at("model_id").is_null());
  EXPECT_TRUE(payload.at("error").is_null());
}

TEST_F(ManagerTest, LanguageIntentAndSettingsReachTheEngine) {
  auto& manager = create();
  ASSERT_TRUE(models_->with_model("tiny", [](ModelInfo& m) {
    m.supported_languages = {"en", "de-DE"};
    m.supports_language_detection = false;
  }));
  set_settings([](AppSettings& s) {
    s.selected_language = "de";
    s.translate_to_english = true;
    s.custom_words = {"Parlen"};
  });
  EngineRunRequest seen;
  script_->run = [&](const std::vector<float>&, const EngineRunRequest& request) -> Result<EngineRunOutput> {
    // Copied, because the request is only a reference for the length of the run and the checks
    // come after it.
    seen = request;
    return EngineRunOutput{};
  };
  ASSERT_TRUE(manager.load_model("tiny").ok());
  ASSERT_TRUE(manager.transcribe_samples(kOneSecond).ok());
  // The setting "de" is not in the model's list word for word; it is matched to the regional entry
  // "de-DE", and that is what the engine gets.
  EXPECT_EQ(seen.intent, "de-DE");
  EXPECT_TRUE(seen.translate_to_english);
  EXPECT_EQ(seen.custom_words, std::vector<std::string>{"Parlen"});
  EXPECT_EQ(seen.registry_languages, (std::vector<std::string>{"en", "de-DE"}));
}

TEST_F(ManagerTest, BackgroundLoadRunsOnceAndARunWaitsForIt) {
  set_settings([](AppSettings& s) { s.selected_model = "tiny"; });
  create();
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  manager_.reset();
  manager_ = TranscriptionManager::create(
      *app_, models_,
      {.engine_builder = [&](const EngineBuildRequest&, AppHandle&) -> Result<std::unique_ptr<LoadedEngine>> {
        // This builder replaces fake_builder, which otherwise does the counting, so it has to
        // count for itself.
        ++script_->builds;
        std::unique_lock lock(gate_mutex);
        // Holds the load in progress until the opener thread sets open. The flag stays true
        // afterwards, so the second build at the end passes straight through.
        gate.wait(lock, [&] { return open; });
        return std::unique_ptr<LoadedEngine>(std::make_unique<FakeEngine>(script_));
      }});
  manager_->initiate_model_load();
  manager_->initiate_model_load();  // sees the load in progress
  // True as soon as the call returns, before the background work is done. This is why the
  // immediate false further down proves that no load was started.
  EXPECT_TRUE(manager_->is_loading());
  std::thread opener([&] {
    // Gives transcribe_samples time to start waiting for the load. If it did not wait, it would
    // report that no model is loaded.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(gate_mutex);
    open = true;
    gate.notify_all();
  });
  auto text = manager_->transcribe_samples(kOneSecond);
  opener.join();
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "hello world");
  EXPECT_EQ(script_->builds, 1);
  EXPECT_FALSE(manager_->is_loading());

  // Loaded and no reload asked for: nothing starts. A reload request loads again.
  manager_->initiate_model_load();
  EXPECT_FALSE(manager_->is_loading());
  manager_->request_reload();
  manager_->initiate_model_load();
  // Waits for the background load to end, as its builder uses this test's local variables by
  // reference.
  EXPECT_TRUE(eventually([&] { return !manager_->is_loading(); }));
  EXPECT_EQ(script_->builds, 2);
}

// The application may end while a background load still builds its engine (a quit during a
// slow load): the handle waits for the load, which still reads the settings and sends its
// events through it.
TEST_F(ManagerTest, TheApplicationWaitsForABackgroundLoadThatOutlivesIt) {
  set_settings([](AppSettings& s) { s.selected_model = "tiny"; });
  // The outcome depends on thread timing, so the sequence is repeated to give a wrong order more
  // chances to show.
  for (int round = 0; round < 5; ++round) {
    create();
    manager_.reset();
    // The latch and the script are shared by value with the builder, since the load may still be
    // running after the manager is gone.
    auto built = std::make_shared<std::latch>(1);
    manager_ = TranscriptionManager::create(
        *app_, models_,
        {.engine_builder = [built, script = script_](const EngineBuildRequest&,
                                                     AppHandle&) -> Result<std::unique_ptr<LoadedEngine>> {
          built->wait();
          return std::unique_ptr<LoadedEngine>(std::make_unique<FakeEngine>(script));
        }});
    manager_->initiate_model_load();
    // Makes sure that the load has begun before the teardown starts; otherwise there might be
    // nothing to wait for.
    ASSERT_TRUE(eventually([&] { return state_events() == std::vector<std::string>{"loading_started"}; }));
    // Opened only once the handle has started to end: a handle that did not wait would be
    // gone before the load sends its last event.
    std::thread opener([built] {
      std::this_thread::sleep_for(20ms);
      built->count_down();
    });
    // The same order as in TearDown. The builder is still blocked here, until the opener releases
    // it.
    manager_.reset();
    models_.reset();
    app_.reset();
    opener.join();
    // The next round's create() needs a handle. A new one starts with no events, which the exact
    // comparison above relies on, and its data folder is the same, so the selected model is still
    // set.
    app_ = std::make_unique<InMemoryAppHandle>(InMemoryAppHandle::Options{
        .data_dir = root_ / "data", .log_dir = {}, .resources_dir = root_ / "res"});
  }
}

TEST_F(ManagerTest, LoadingClaimIsExclusiveUntilDropped) {
  auto& manager = create();
  auto claim = manager.try_claim_loading();
  ASSERT_NE(claim, nullptr);
  EXPECT_EQ(manager.try_claim_loading(), nullptr);
  claim.reset();
  EXPECT_FALSE(manager.is_loading());
  // The new claim is a temporary and is dropped at the end of this statement.
  EXPECT_NE(manager.try_claim_loading(), nullptr);
}

// The watcher thread reads the time while the test moves it, hence the atomic. That makes the type
// non-copyable, so tests share it by pointer and wrap it in a lambda. The high start value leaves
// room to set the clock back without going below zero.
struct FakeClock {
  std::atomic<uint64_t> now{1'000'000'000};
  uint64_t operator()() const { return now.load(); }
};

TEST_F(ManagerTest, IdleWatcherUnloadsAfterTheLimit) {
  set_settings([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Min2; });
  auto clock = std::make_shared<FakeClock>();
  create();
  manager_.reset();
  manager_ = TranscriptionManager::create(
      *app_, models_, {.engine_builder = fake_builder(script_), .idle_check_period = 2ms, .now_ms = [clock] {
                         return (*clock)();
                       }});
  ASSERT_TRUE(manager_->load_model("tiny").ok());
  clock->now += 120'000;  // exactly the limit: not idle enough
  // At a 2 ms period this leaves time for several checks, so the engine's survival is not just a
  // check that has not come yet.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(manager_->has_engine());
  // Idle time is now 120,001 ms against a limit of 120,000, the first value that unloads.
  clock->now += 1;
  // The engine leaves its slot before the event goes out: the event is what ends the unload.
  EXPECT_TRUE(eventually([&] { return state_events().back() == "unloaded"; }));
  EXPECT_FALSE(manager_->has_engine());
}

TEST_F(ManagerTest, IdleWatcherCountsRecordingAsActivityAndIgnoresAClockSetBack) {
  set_settings([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Sec15; });
  auto clock = std::make_shared<FakeClock>();
  auto recording = std::make_shared<std::atomic<bool>>(true);
  create();
  manager_.reset();
  manager_ = TranscriptionManager::create(*app_, models_,
                                          {.engine_builder = fake_builder(script_),
                                           .idle_check_period = 2ms,
                                           .now_ms = [clock] { return (*clock)(); },
                                           .is_recording = [recording] { return recording->load(); }});
  ASSERT_TRUE(manager_->load_model("tiny").ok());
  // Four times the 15-second limit: without the recording, the next check would unload the engine.
  clock->now += 60'000;
  // While recording, the watcher moves the last activity up to the present, so the idle time
  // starts again from there.
  EXPECT_TRUE(eventually([&] { return manager_->last_activity_ms() == clock->now; }));
  EXPECT_TRUE(manager_->has_engine());
  recording->store(false);
  // Last activity is at 1,000,060,000 and the clock now says 996,460,000. A plain unsigned
  // subtraction would wrap round to a huge idle time and unload at once.
  clock->now -= 3'600'000;  // clock set back: idle counts as zero
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(manager_->has_engine());
}

TEST_F(ManagerTest, TeardownStopsTheWatcherPromptly) {
  create();  // default ten-second period: the destructor must wake the watcher, not wait it out
  const auto start = std::chrono::steady_clock::now();
  manager_.reset();
  // Half the period: far more than a woken thread needs, yet too short for one that sleeps to the
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace parlen::testing
