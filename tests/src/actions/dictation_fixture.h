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
#include "tests/src/actions/dictation_pipeline.h"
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
  enum class EngineKind {
    Whisper,
    HeavyWhisper,
    Scripted,
    StreamingParakeet,
    CappedMoonshine,
    DesignedMoonshine
  };
  // The generated whisper model (or one whose encoder takes a good part of a second: a run long
  // enough for a cancel to land inside its computation), the gated engine, a generated parakeet model that
  // streams (its head designed to spell "there cat" whatever it hears), or a generated moonshine model whose
  // designed text ("the cat sat on a mat.", whatever it hears) fits its positions or runs past a cap of
  // three. `tune` adjusts the transcription manager's options (its clock, its idle check period).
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
    } else if (kind == EngineKind::HeavyWhisper) {
      whisper_test::TinyWhisper m = whisper_test::smallest_english_whisper();
      m.d = 256;
      m.heads = 4;
      m.enc_layers = 8;
      m.ffn = 1024;
      m.f16 = true;
      ASSERT_TRUE(whisper_test::write_gguf(m, (root_ / "data" / "models" / "tiny-whisper.gguf").string()));
    } else if (!scripted) {
      const whisper_test::TinyWhisper m = whisper_test::smallest_english_whisper();
      ASSERT_TRUE(whisper_test::write_gguf(m, (root_ / "data" / "models" / "tiny-whisper.gguf").string()));
    } else {
      std::ofstream(root_ / "data" / "models" / "tiny-whisper.gguf") << "scripted";
    }
    testing_pipeline::open_app(pipeline_, root_ / "data", root_ / "res", 0);
    settings([](AppSettings& s) {
      testing_pipeline::plain_dictation_settings(s, "tiny-whisper");
      s.overlay_style = OverlayStyle::Minimal;
      s.always_on_microphone = false;
      s.lazy_stream_close = false;
    });

    TranscriptionManager::Options options;
    if (scripted) {
      options.engine_builder = [script = gate_](const EngineBuildRequest&, AppHandle&) {
        return Result<std::unique_ptr<LoadedEngine>>(std::make_unique<GatedEngine>(script));
      };
    }
    if (tune) tune(options);
    ASSERT_EQ(testing_pipeline::wire_managers(pipeline_, options), "");
    ASSERT_TRUE(transcription_->load_model("tiny-whisper").ok());
  }

  void TearDown() override {
    if (gate_) gate_->release();
    // Let detached tasks finish before the managers go.
    if (coordinator_) {
      EXPECT_TRUE(eventually([&] { return finished_sessions() >= sessions_started_; }));
    }
    if (pipeline_.channel) pipeline_.channel->close();
    if (pipeline_.loop.joinable()) pipeline_.loop.join();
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
    for (const std::string& action : pipeline_.input->actions())
      if (action.starts_with("text ")) texts.push_back(action.substr(5));
    return texts;
  }
  std::vector<history::HistoryEntry> entries() const {
    auto page = history_->get_history_entries(std::nullopt, std::nullopt);
    return page.ok() ? page.value().entries : std::vector<history::HistoryEntry>{};
  }
  // Exactly one entry stored, holding `text`, and that text typed.
  void expect_stored_and_pasted(const std::string& text) const {
    const auto rows = entries();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].transcription_text, text);
    EXPECT_EQ(pasted(), std::vector<std::string>{text});
  }
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(history_->recordings_dir()))
      files.push_back(entry.path());
    return files;
  }

  fs::path root_;
  testing_pipeline::DictationPipeline pipeline_;
  // The parts of the pipeline the tests reach, under their own names.
  std::shared_ptr<InMemoryAppHandle>& app_ = pipeline_.app;
  std::shared_ptr<platform::fake::FakeAudioHost>& host_ = pipeline_.host;
  std::shared_ptr<ModelManager>& models_ = pipeline_.models;
  std::shared_ptr<TranscriptionManager>& transcription_ = pipeline_.transcription;
  std::shared_ptr<AudioRecordingManager>& audio_ = pipeline_.audio;
  std::shared_ptr<history::HistoryManager>& history_ = pipeline_.history;
  std::shared_ptr<TranscriptionCoordinator>& coordinator_ = pipeline_.coordinator;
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
