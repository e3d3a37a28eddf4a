#pragma once
// A whole application without a desktop for dictation tests: the fake sound system plays the
// test's audio into the real recorder, a tiny generated whisper model (or a scripted engine)
// transcribes, the history store and the recordings folder live in a temporary folder, the
// coordinator thread runs, and the paste types into a recording input simulator. Main-thread
// jobs queue until the test drains them, as the event loop would run them later.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "platform/fake/audio/fake_audio_host.h"
#include "platform/fake/input/recording_input.h"
#include "src/actions/action_map.h"
#include "src/app/in_memory_app_handle.h"
#include "src/input/input_simulator_state.h"
#include "src/managers/audio/audio_recording_manager.h"
#include "src/managers/history/history_manager.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/settings/settings_store.h"
#include "src/transcription_coordinator/transcription_coordinator.h"
#include "tests/speech/models/moonshine/moonshine_fixture.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"
#include "tests/speech/models/parakeet/stream_models.h"
#include "tests/speech/models/whisper/whisper_fixture.h"
#include "tests/src/managers/history/log_capture.h"

namespace parlen::testing_dictation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits (bounded) for a condition another thread makes true.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// An engine whose runs wait until the test opens the gate, so a cancel can land mid-run.
struct GatedScript {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int running = 0;
  std::string text = "scripted words";

  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  bool wait_running() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return running > 0; });
  }
};

class GatedEngine : public LoadedEngine {
 public:
  explicit GatedEngine(std::shared_ptr<GatedScript> script) : script_(std::move(script)) {}
  EngineType engine_type() const override { return EngineType::SpeechLibrary; }
  std::string backend_name() const override { return "fake-cpu"; }
  Result<EngineRunOutput> transcribe(const std::vector<float>&, const EngineRunRequest&) override {
    std::unique_lock lock(script_->mutex);
    ++script_->running;
    script_->changed.notify_all();
    script_->changed.wait(lock, [&] { return script_->open; });
    --script_->running;
    EngineRunOutput out;
    out.text = script_->text;
    return out;
  }

 private:
  std::shared_ptr<GatedScript> script_;
};

class DictationFixture : public ::testing::Test {
 protected:
  enum class EngineKind { Whisper, Scripted, StreamingParakeet, CappedMoonshine, DesignedMoonshine };
  // The generated whisper model, the gated engine, a generated parakeet model that streams (its
  // head designed to spell "there cat" whatever it hears), or
  // a generated moonshine model whose designed text ("the cat sat on a mat.", whatever it
  // hears) fits its positions or runs past a cap of three.
  // `tune` adjusts the transcription manager's options (its clock, its idle check period).
  void start(EngineKind kind, const std::function<void(TranscriptionManager::Options&)>& tune = {}) {
    const bool scripted = kind == EngineKind::Scripted;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() /
            ("parlen_dictation_" + std::string(info->name()) + "_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "data" / "models");
    fs::create_directories(root_ / "res" / "resources");
    if (kind == EngineKind::StreamingParakeet) {
      parakeet_test::TinyParakeet m = parakeet_test::cache_aware_model();
      m.random_head = false;  // the designed chain of tokens, whatever the audio
      ASSERT_TRUE(parakeet_test::write_gguf(m, (root_ / "data" / "models" / "tiny-whisper.gguf").string()));
    } else if (kind == EngineKind::CappedMoonshine || kind == EngineKind::DesignedMoonshine) {
      moonshine_test::TinyMoonshine m;
      m.decoder = moonshine_test::Decoder::kChain;
      if (kind == EngineKind::CappedMoonshine) m.max_positions = 3;
      ASSERT_TRUE(moonshine_test::write_gguf(m, (root_ / "data" / "models" / "tiny-whisper.gguf").string()));
    } else if (!scripted) {
      const whisper_test::TinyWhisper m = whisper_test::smallest_english_whisper();
      ASSERT_TRUE(whisper_test::write_gguf(m, (root_ / "data" / "models" / "tiny-whisper.gguf").string()));
    } else {
      std::ofstream(root_ / "data" / "models" / "tiny-whisper.gguf") << "scripted";
    }
    app_ = std::make_shared<InMemoryAppHandle>(
        InMemoryAppHandle::Options{.data_dir = root_ / "data",
                                   .resources_dir = root_ / "res",
                                   .open_windows = {"main", "recording_overlay"}});
    host_ = platform::fake::FakeAudioHost::with_microphone(16000);
    host_->set_pace(0);
    app_->manage<platform::audio::AudioHost>(host_);
    settings([](AppSettings& s) {
      s.vad_backend = VadBackend::Builtin;
      s.vad_enabled = false;
      s.selected_model = "tiny-whisper";
      s.paste_method = PasteMethod::Direct;
      s.paste_delay_ms = 0;
      s.paste_delay_after_ms = 0;
      s.audio_feedback = false;
      s.overlay_style = OverlayStyle::Minimal;
      s.always_on_microphone = false;
      s.lazy_stream_close = false;
    });

    auto input_backend = std::make_shared<platform::input::InputBackend>();
    auto input = std::make_unique<platform::input::RecordingInput>();
    input_ = input.get();
    input_backend->create_simulator = [&input]() -> Result<std::unique_ptr<platform::input::InputSimulator>> {
      return std::unique_ptr<platform::input::InputSimulator>(std::move(input));
    };
    app_->manage(input_backend);
    ASSERT_TRUE(initialize_input_simulator(*app_));

    auto models = ModelManager::create(*app_);
    ASSERT_TRUE(models.ok()) << models.error();
    models_ = models.value();
    TranscriptionManager::Options options;
    if (scripted) {
      options.engine_builder = [script = gate_](const EngineBuildRequest&, AppHandle&) {
        return Result<std::unique_ptr<LoadedEngine>>(std::make_unique<GatedEngine>(script));
      };
    }
    if (tune) tune(options);
    transcription_ = TranscriptionManager::create(*app_, models_, options);
    auto audio = AudioRecordingManager::create(*app_, transcription_->stream_slot());
    ASSERT_TRUE(audio.ok()) << audio.error();
    audio_ = audio.value();
    auto history = history::HistoryManager::create(*app_);
    ASSERT_TRUE(history.ok()) << history.error();
    history_ = history.value();
    app_->manage(models_);
    app_->manage(transcription_);
    app_->manage(std::shared_ptr<TranscriptionPort>(transcription_));  // as the desktop set-up does
    app_->manage(audio_);
    app_->manage(history_);

    channel_ = std::make_shared<CoordinatorChannel>();
    coordinator_ = std::make_shared<TranscriptionCoordinator>(channel_);
    app_->manage(coordinator_);
    loop_ = std::thread([this] {
      coordinator_loop(app_, channel_,
                       CoordinatorHooks{action_for, [this] { return audio_->is_recording(); }});
    });
    ASSERT_TRUE(transcription_->load_model("tiny-whisper").ok());
  }

  void TearDown() override {
    if (gate_) gate_->release();
    // Let detached tasks finish before the managers go.
    if (coordinator_) {
      EXPECT_TRUE(eventually([&] { return finished_sessions() >= sessions_started_; }));
    }
    if (channel_) channel_->close();
    if (loop_.joinable()) loop_.join();
    if (transcription_) transcription_->stop_idle_watcher();
    transcription_.reset();
    audio_.reset();
    history_.reset();
    models_.reset();
    app_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void settings(const std::function<void(AppSettings&)>& change) { (void)update_settings(*app_, change); }

  // One press of the dictation binding as the command line sends it.
  void toggle(const std::string& binding = "transcribe") {
    coordinator_->send_to_coordinator(binding, "CLI", true, ShortcutActivation::Toggle, 0ns, true);
  }

  // Starts a dictation and plays `audio` into the microphone.
  void record(const std::vector<float>& audio) {
    toggle();
    ASSERT_TRUE(eventually([&] { return audio_->is_recording(); })) << "the recording never started";
    host_->feed(audio);
    host_->wait_until_fed();
  }
  void stop(const std::string& binding = "transcribe") {
    ++sessions_started_;
    toggle(binding);
  }

  // The coordinator saw ProcessingFinished for every stop so far.
  int finished_sessions() const {
    int n = 0;
    for (const std::string& line : log_.lines())
      n += line.find("Coordinator received processing finished") != std::string::npos;
    return n;
  }
  // Waits until the task of the last stop has reported processing finished.
  bool wait_session_end() {
    return eventually([&] { return finished_sessions() >= sessions_started_; });
  }
  // Stops the dictation, waits until its task has finished and runs the main-thread jobs it
  // left (the paste among them); false when the task never finished.
  bool finish_dictation() {
    stop();
    if (!wait_session_end()) return false;
    app_->drain_main_thread();
    return true;
  }

  std::vector<std::string> pasted() const {
    std::vector<std::string> texts;
    for (const std::string& action : input_->actions())
      if (action.starts_with("text ")) texts.push_back(action.substr(5));
    return texts;
  }
  std::vector<history::HistoryEntry> entries() const {
    auto page = history_->get_history_entries(std::nullopt, std::nullopt);
    return page.ok() ? page.value().entries : std::vector<history::HistoryEntry>{};
  }
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(history_->recordings_dir()))
      files.push_back(entry.path());
    return files;
  }

  fs::path root_;
  std::shared_ptr<InMemoryAppHandle> app_;
  std::shared_ptr<platform::fake::FakeAudioHost> host_;
  platform::input::RecordingInput* input_ = nullptr;
  std::shared_ptr<ModelManager> models_;
  std::shared_ptr<TranscriptionManager> transcription_;
  std::shared_ptr<AudioRecordingManager> audio_;
  std::shared_ptr<history::HistoryManager> history_;
  std::shared_ptr<CoordinatorChannel> channel_;
  std::shared_ptr<TranscriptionCoordinator> coordinator_;
  std::thread loop_;
  std::shared_ptr<GatedScript> gate_ = std::make_shared<GatedScript>();
  LogCapture log_;
  int sessions_started_ = 0;
};

// A dictation on the streaming parakeet engine with the live overlay, whose preview shows the
// stream's text as it comes.
class LivePreviewFixture : public DictationFixture {
 protected:
  void SetUp() override {
    start(EngineKind::StreamingParakeet);
    settings([](AppSettings& s) { s.overlay_style = OverlayStyle::Live; });
  }
};

}  // namespace parlen::testing_dictation
