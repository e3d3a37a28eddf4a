#pragma once
// The dictation pipeline of a desktop start without the desktop: the app handle over the fake
// sound system, a recording input simulator for the paste, the model, transcription, recording
// and history managers, and the coordinator with its thread. The dictation tests and the
// pipeline benchmark both wire it this way.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/fake/audio/fake_audio_host.h"
#include "platform/fake/input/recording_input.h"
#include "src/actions/action_map.h"
#include "src/app/in_memory_app_handle.h"
#include "src/input/input_simulator_state.h"
#include "src/managers/audio/audio_recording_manager.h"
#include "src/managers/history/history_manager.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/model/transcription_port.h"
#include "src/managers/transcription/transcription_manager.h"
#include "src/settings/settings_store.h"
#include "src/transcription_coordinator/transcription_coordinator.h"

namespace parlen::testing_pipeline {

struct DictationPipeline {
  std::shared_ptr<InMemoryAppHandle> app;
  std::shared_ptr<platform::fake::FakeAudioHost> host;
  platform::input::RecordingInput* input = nullptr;  // owned by the app's input simulator
  std::shared_ptr<ModelManager> models;
  std::shared_ptr<TranscriptionManager> transcription;
  std::shared_ptr<AudioRecordingManager> audio;
  std::shared_ptr<history::HistoryManager> history;
  std::shared_ptr<CoordinatorChannel> channel;
  std::shared_ptr<TranscriptionCoordinator> coordinator;
  std::thread loop;  // the coordinator's; it ends when the channel is closed
};

// The app handle on `data_dir` and `resources_dir` with the main and overlay windows open,
// and a 16 kHz fake microphone that plays its audio at `pace` (0: as fast as it is read).
inline void open_app(DictationPipeline& p, const std::filesystem::path& data_dir,
                     const std::filesystem::path& resources_dir, int pace) {
  p.app = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{
      .data_dir = data_dir, .resources_dir = resources_dir, .open_windows = {"main", "recording_overlay"}});
  p.host = platform::fake::FakeAudioHost::with_microphone(16000);
  p.host->set_pace(pace);
  p.app->manage<platform::audio::AudioHost>(p.host);
}

// The settings a dictation of these tests and benchmarks starts from: the built-in voice
// detector switched off, `model` selected, a direct paste without delays, no sound feedback.
inline void plain_dictation_settings(AppSettings& s, const std::string& model) {
  s.vad_backend = VadBackend::Builtin;
  s.vad_enabled = false;
  s.selected_model = model;
  s.paste_method = PasteMethod::Direct;
  s.paste_delay_ms = 0;
  s.paste_delay_after_ms = 0;
  s.audio_feedback = false;
}

// The rest of the pipeline on the opened app, the transcription manager built with `options`,
// and the coordinator thread started. Empty when it is wired, otherwise what failed.
inline std::string wire_managers(DictationPipeline& p, const TranscriptionManager::Options& options) {
  auto backend = std::make_shared<platform::input::InputBackend>();
  auto input = std::make_unique<platform::input::RecordingInput>();
  p.input = input.get();
  backend->create_simulator = [&input]() -> Result<std::unique_ptr<platform::input::InputSimulator>> {
    return std::unique_ptr<platform::input::InputSimulator>(std::move(input));
  };
  p.app->manage(backend);
  if (!initialize_input_simulator(*p.app)) return "the input simulator did not start";
  auto models = ModelManager::create(*p.app);
  if (!models.ok()) return "model manager: " + models.error();
  p.models = models.value();
  p.transcription = TranscriptionManager::create(*p.app, p.models, options);
  auto audio = AudioRecordingManager::create(*p.app, p.transcription->stream_slot());
  if (!audio.ok()) return "recording manager: " + audio.error();
  p.audio = audio.value();
  auto history = history::HistoryManager::create(*p.app);
  if (!history.ok()) return "history manager: " + history.error();
  p.history = history.value();
  p.app->manage(p.models);
  p.app->manage(p.transcription);
  p.app->manage(std::shared_ptr<TranscriptionPort>(p.transcription));  // as the desktop set-up does
  p.app->manage(p.audio);
  p.app->manage(p.history);
  p.channel = std::make_shared<CoordinatorChannel>();
  p.coordinator = std::make_shared<TranscriptionCoordinator>(p.channel);
  p.app->manage(p.coordinator);
  p.loop = std::thread([&p] {
    coordinator_loop(p.app, p.channel,
                     CoordinatorHooks{action_for, [&p] { return p.audio->is_recording(); }});
  });
  return {};
}

}  // namespace parlen::testing_pipeline
