// The dictation pipeline's own latency: from the stop request (the second toggle) to the text
// reaching the input simulator, minus the engine's transcription time, for 5 s dictations; and
// the live preview's update latency, from a chunk entering the preview slot to its
// "stream-text-event". A plain program: it builds the whole application without a desktop
// (fake microphone, real recorder, history in a temporary folder, the coordinator thread, a
// thread standing in for the main loop).
//
//   pipeline_bench [dictations]

#include <fmt/format.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "tests/speech/models/parakeet/parakeet_fixture.h"
#include "tests/speech/models/parakeet/stream_models.h"

namespace fs = std::filesystem;
using namespace parlen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> g_engine_ns{0};

// Answers at once with a fixed text and records how long it took.
class InstantEngine : public LoadedEngine {
 public:
  EngineType engine_type() const override { return EngineType::SpeechLibrary; }
  std::string backend_name() const override { return "bench"; }
  Result<EngineRunOutput> transcribe(const std::vector<float>&, const EngineRunRequest&) override {
    const auto start = Clock::now();
    EngineRunOutput out;
    out.text = "the quick brown fox jumps over the lazy dog";
    g_engine_ns = (Clock::now() - start).count();
    return out;
  }
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * double(values.size() - 1))];
}

template <class F>
bool wait_for(F&& condition, std::chrono::seconds limit = 60s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(50us);
  }
  return false;
}

struct App {
  fs::path root;
  std::shared_ptr<InMemoryAppHandle> app;
  std::shared_ptr<platform::fake::FakeAudioHost> host;
  platform::input::RecordingInput* input = nullptr;
  std::shared_ptr<ModelManager> models;
  std::shared_ptr<TranscriptionManager> transcription;
  std::shared_ptr<AudioRecordingManager> audio;
  std::shared_ptr<history::HistoryManager> history;
  std::shared_ptr<CoordinatorChannel> channel;
  std::shared_ptr<TranscriptionCoordinator> coordinator;
  std::thread loop, main_loop;
  std::atomic<bool> stop{false};
  std::atomic<int> pastes{0};
  std::atomic<int64_t> pasted_at{0};
};

bool build(App& a, bool streaming) {
  a.root = fs::temp_directory_path() / ("parlen_pipeline_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(a.root / "data" / "models");
  const fs::path model = a.root / "data" / "models" / "bench-model.gguf";
  if (streaming) {
    if (!parakeet_test::write_gguf(parakeet_test::cache_aware_model(), model.string())) return false;
  } else {
    std::ofstream(model) << "instant";
  }
  a.app = std::make_shared<InMemoryAppHandle>(InMemoryAppHandle::Options{
      .data_dir = a.root / "data", .resources_dir = a.root, .open_windows = {"main", "recording_overlay"}});
  a.host = platform::fake::FakeAudioHost::with_microphone(16000);
  a.host->set_pace(20);
  a.app->manage<platform::audio::AudioHost>(a.host);
  (void)update_settings(*a.app, [](AppSettings& s) {
    s.vad_backend = VadBackend::Builtin;
    s.vad_enabled = false;
    s.selected_model = "bench-model";
    s.paste_method = PasteMethod::Direct;
    s.paste_delay_ms = 0;
    s.paste_delay_after_ms = 0;
    s.audio_feedback = false;
    s.overlay_style = OverlayStyle::Live;
    s.always_on_microphone = true;
    s.history_limit = 1000;
  });
  auto backend = std::make_shared<platform::input::InputBackend>();
  auto input = std::make_unique<platform::input::RecordingInput>();
  a.input = input.get();
  backend->create_simulator = [&input]() -> Result<std::unique_ptr<platform::input::InputSimulator>> {
    return std::unique_ptr<platform::input::InputSimulator>(std::move(input));
  };
  a.app->manage(backend);
  if (!initialize_input_simulator(*a.app)) return false;
  auto models = ModelManager::create(*a.app);
  if (!models) return false;
  a.models = *models;
  TranscriptionManager::Options options;
  if (!streaming)
    options.engine_builder = [](const EngineBuildRequest&, AppHandle&) {
      return Result<std::unique_ptr<LoadedEngine>>(std::make_unique<InstantEngine>());
    };
  a.transcription = TranscriptionManager::create(*a.app, a.models, options);
  auto audio = AudioRecordingManager::create(*a.app, a.transcription->stream_slot());
  auto history = history::HistoryManager::create(*a.app);
  if (!audio || !history) return false;
  a.audio = *audio;
  a.history = *history;
  a.app->manage(a.models);
  a.app->manage(a.transcription);
  a.app->manage(a.audio);
  a.app->manage(a.history);
  a.channel = std::make_shared<CoordinatorChannel>();
  a.coordinator = std::make_shared<TranscriptionCoordinator>(a.channel);
  a.app->manage(a.coordinator);
  a.loop = std::thread([&a] {
    coordinator_loop(a.app, a.channel,
                     CoordinatorHooks{action_for, [&a] { return a.audio->is_recording(); }});
  });
  a.main_loop = std::thread([&a] {
    size_t typed = 0;
    while (!a.stop) {
      if (a.app->drain_main_thread() == 0) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      const size_t now_typed = a.input->actions().size();
      if (now_typed == typed) continue;
      typed = now_typed;
      a.pasted_at = Clock::now().time_since_epoch().count();
      ++a.pastes;
    }
  });
  return a.transcription->load_model("bench-model").ok();
}

void tear_down(App& a) {
  a.channel->close();
  a.loop.join();
  a.stop = true;
  a.main_loop.join();
  a.transcription->stop_idle_watcher();
  std::error_code ignored;
  fs::remove_all(a.root, ignored);
}

void toggle(App& a) {
  a.coordinator->send_to_coordinator("transcribe", "CLI", true, ShortcutActivation::Toggle, 0ns, true);
}

}  // namespace

int main(int argc, char** argv) {
  const int dictations = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  double load[3] = {};
  if (getloadavg(load, 3) < 0) load[0] = -1;

  App a;
  if (!build(a, false)) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  std::vector<float> five_seconds(80000);
  for (size_t i = 0; i < five_seconds.size(); ++i) five_seconds[i] = 0.2f * float(std::sin(double(i) * 0.05));
  std::vector<double> pipeline_ms;
  for (int i = 0; i < dictations; ++i) {
    toggle(a);
    if (!wait_for([&] { return a.audio->is_recording(); })) {
      std::fprintf(stderr, "dictation %d did not start\n", i);
      std::_Exit(1);
    }
    a.host->feed(five_seconds);
    a.host->wait_until_fed();
    const int before = a.pastes;
    const auto released = Clock::now();
    toggle(a);
    if (!wait_for([&] { return a.pastes > before; })) {
      std::fprintf(stderr, "dictation %d was not pasted\n", i);
      std::_Exit(1);
    }
    const double total = double(a.pasted_at - released.time_since_epoch().count()) / 1e6;
    pipeline_ms.push_back(total - double(g_engine_ns) / 1e6);
    // The coordinator takes the next press once the session has reported its end.
    std::this_thread::sleep_for(20ms);
  }
  tear_down(a);
  std::printf(
      "release to paste minus engine time, %d dictations of 5 s: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
      dictations, percentile(pipeline_ms, 0.5), percentile(pipeline_ms, 0.9),
      *std::max_element(pipeline_ms.begin(), pipeline_ms.end()));

  App live;
  if (!build(live, true)) {
    std::fprintf(stderr, "live set-up failed\n");
    return 1;
  }
  std::vector<double> update_ms;
  std::vector<float> audio = parakeet_test::test_audio(3.0);
  live.transcription->start_stream();
  if (!wait_for([&] { return live.transcription->stream_active(); })) {
    std::fprintf(stderr, "the live preview did not start\n");
    std::_Exit(1);
  }
  for (size_t at = 0; at + 1600 <= audio.size(); at += 1600) {
    const size_t events = live.app->events_named("stream-text-event").size();
    const auto pushed = Clock::now();
    live.transcription->stream_slot()->push(std::span<const float>(audio.data() + at, 1600));
    if (wait_for([&] { return live.app->events_named("stream-text-event").size() > events; }, 2s))
      update_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - pushed).count());
  }
  (void)live.transcription->finish_live_stream(30s);
  tear_down(live);
  if (!update_ms.empty())
    std::printf(
        "live preview, 100 ms chunk to stream-text-event (model compute included), %zu updates: median %.2f "
        "ms, p90 %.2f ms\n",
        update_ms.size(), percentile(update_ms, 0.5), percentile(update_ms, 0.9));
  std::printf("load average at start: %.1f %.1f %.1f on %d cores\n", load[0], load[1], load[2], get_nprocs());
  return 0;
}
