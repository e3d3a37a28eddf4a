// The dictation pipeline's own latency: from the stop request (the second toggle) to the text
// reaching the input simulator, minus the engine's transcription time, for 5 s dictations; and
// a whole 6 s dictation on a whisper-tiny-shaped model, from the stop request to the text
// reaching the input simulator, the model's compute included; and the live preview's update
// latency, from a chunk entering the preview slot to its "stream-text-event". A plain program:
// it builds the whole application without a desktop (fake microphone, real recorder, history in
// a temporary folder, the coordinator thread, a thread standing in for the main loop). Last, a
// dictation as the default settings make it: real speech at the microphone's own pace through
// the real recorder with the real Silero detector (voice detection on), the whisper-tiny shape's
// first attempt: the CPU the process spends per second of recording (the stand-in main loop's
// polling left out) and the stop to the text handed to delivery.
//
//   pipeline_bench [dictations]

#include <fmt/format.h>
#include <sndfile.h>
#include <sys/sysinfo.h>
#include <unistd.h>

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
#include "src/speech_binding/transcribe_binding.h"
#include "src/transcription_coordinator/transcription_coordinator.h"
#include "tests/speech/models/parakeet/parakeet_fixture.h"
#include "tests/speech/models/parakeet/stream_models.h"
#include "tests/speech/models/whisper/whisper_fixture.h"
#include "tests/src/actions/dictation_pipeline.h"
#include "tests/support/process_cpu.h"

namespace fs = std::filesystem;
using namespace parlen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> g_engine_ns{0};
std::atomic<float> g_encode_ms{0}, g_decode_ms{0};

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

// The library session of a whisper model, run as the app's engine runs it but with the
// temperature fallback and timestamps off: random weights never pass the fallback's checks and
// their random timestamps cut 6 s into more than one window, where a real model's first attempt
// mostly passes and covers the recording in one window. So every dictation is one greedy attempt
// over one window.
class FirstAttemptWhisperEngine : public LoadedEngine {
 public:
  explicit FirstAttemptWhisperEngine(std::unique_ptr<TranscribeSession> session)
      : session_(std::move(session)) {}
  EngineType engine_type() const override { return EngineType::SpeechLibrary; }
  std::string backend_name() const override { return session_->model().backend_name(); }
  Result<EngineRunOutput> transcribe(const std::vector<float>& samples, const EngineRunRequest&) override {
    const auto start = Clock::now();
    RunOptions options;
    options.language = "en";
    options.timestamps = 0;
    WhisperRunOptions whisper;
    whisper.temperature_step = 0.0f;
    options.extension = whisper;
    auto result = session_->run(samples, options);
    g_engine_ns = (Clock::now() - start).count();
    EngineRunOutput out;
    const RunResult* run = result.ok() ? &result.value() : result.error().partial();
    if (run == nullptr) return make_error(result.error().to_string());
    out.text = run->text;  // a partial result: the attempt reached its token cap
    g_encode_ms = run->timings.encode_ms;
    g_decode_ms = run->timings.decode_ms;
    // An empty text is not pasted; the bench waits for a paste.
    if (out.text.find_first_not_of(' ') == std::string::npos) out.text = "(no words)";
    return out;
  }

 private:
  std::unique_ptr<TranscribeSession> session_;
};

Result<std::unique_ptr<LoadedEngine>> build_first_attempt_whisper(const EngineBuildRequest& request,
                                                                  AppHandle&) {
  auto model = TranscribeModel::load(request.path.string(), BackendRequest::Cpu, nullptr);
  if (!model.ok()) return make_error(model.error().to_string());
  auto session = TranscribeSession::create(std::move(model).value());
  if (!session.ok()) return make_error(session.error().to_string());
  return std::unique_ptr<LoadedEngine>(
      std::make_unique<FirstAttemptWhisperEngine>(std::move(session).value()));
}

// Whisper-tiny's shape (4 + 4 layers of width 384, 6 heads, the full vocabulary, F16 matrices,
// random weights) with 32 text positions, so an attempt ends after fewer than 32 tokens: about
// what a real model gives for 6 s of speech.
bool write_tiny_shaped_whisper(const fs::path& path) {
  whisper_test::TinyWhisper m = whisper_test::tiny_shaped(0);
  m.text_ctx = 32;
  return whisper_test::write_gguf(m, path.string());
}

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

struct App : testing_pipeline::DictationPipeline {
  fs::path root;
  std::thread main_loop;
  std::atomic<long> main_loop_tid{0};
  std::atomic<bool> stop{false};
  std::atomic<int> pastes{0};
  std::atomic<int64_t> pasted_at{0};
};

// Whisper's first attempt as above, over the default settings: voice detection on with the
// Silero detector, and the microphone fed at its own pace.
enum class Engine { Instant, Whisper, Streaming, DefaultSettingsWhisper };

// 16 kHz mono speech from a WAV file, or nothing.
std::vector<float> read_speech(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f || info.samplerate != 16000 || info.channels != 1) {
    if (f) sf_close(f);
    return {};
  }
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

bool build(App& a, Engine engine) {
  const bool streaming = engine == Engine::Streaming;
  const bool defaults = engine == Engine::DefaultSettingsWhisper;
  a.root = fs::temp_directory_path() / ("parlen_pipeline_bench_" + std::to_string(std::random_device{}()));
  fs::create_directories(a.root / "data" / "models");
  const fs::path model = a.root / "data" / "models" / "bench-model.gguf";
  if (streaming) {
    if (!parakeet_test::write_gguf(parakeet_test::cache_aware_model(), model.string())) return false;
  } else if (engine == Engine::Whisper || defaults) {
    if (!write_tiny_shaped_whisper(model)) return false;
  } else {
    std::ofstream(model) << "instant";
  }
  if (defaults) {
    // The detector's model where the application's resource lookup finds it.
    fs::create_directories(a.root / "resources" / "models");
    fs::create_symlink(std::string(PARLEN_DEPS_DIR) + "/vad-web-0.0.31/silero_vad_legacy.onnx",
                       a.root / "resources" / "models" / "silero_vad_v4.onnx");
  }
  testing_pipeline::open_app(a, a.root / "data", a.root, defaults ? 1 : 20);
  (void)update_settings(*a.app, [defaults](AppSettings& s) {
    if (defaults) {
      // The defaults (Silero voice detection on, the live overlay, the microphone opened for
      // each dictation), with the model chosen and the paste handed over without delays.
      s.selected_model = "bench-model";
      s.paste_method = PasteMethod::Direct;
      s.paste_delay_ms = 0;
      s.paste_delay_after_ms = 0;
      return;
    }
    testing_pipeline::plain_dictation_settings(s, "bench-model");
    s.overlay_style = OverlayStyle::Live;
    s.always_on_microphone = true;
    s.history_limit = 1000;
  });
  TranscriptionManager::Options options;
  if (engine == Engine::Instant)
    options.engine_builder = [](const EngineBuildRequest&, AppHandle&) {
      return Result<std::unique_ptr<LoadedEngine>>(std::make_unique<InstantEngine>());
    };
  if (engine == Engine::Whisper || defaults) options.engine_builder = build_first_attempt_whisper;
  if (!testing_pipeline::wire_managers(a, options).empty()) return false;
  a.main_loop = std::thread([&a] {
    a.main_loop_tid = static_cast<long>(gettid());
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

struct Dictation {
  double release_to_paste_ms;
  double engine_ms;
  double encode_ms;
  double decode_ms;
  double recording_cpu_per_second = 0;  // the process, less the stand-in main loop
};

// CPU seconds of the process's threads so far, the stand-in main loop left out.
double app_cpu_seconds(const App& a) {
  double total = 0;
  for (const auto& t : parlen_test::thread_cpu())
    if (t.tid != a.main_loop_tid) total += t.cpu_seconds;
  return total;
}

// `count` dictations of `audio`, each toggled on, fed, toggled off and waited for until pasted.
std::vector<Dictation> dictate(App& a, const std::vector<float>& audio, int count) {
  std::vector<Dictation> out;
  for (int i = 0; i < count; ++i) {
    toggle(a);
    if (!wait_for([&] { return a.audio->is_recording(); })) {
      std::fprintf(stderr, "dictation %d did not start\n", i);
      std::_Exit(1);
    }
    const double cpu_before = app_cpu_seconds(a);
    const auto feeding = Clock::now();
    a.host->feed(audio);
    a.host->wait_until_fed();
    const double recorded_s = std::chrono::duration<double>(Clock::now() - feeding).count();
    const double recording_cpu = (app_cpu_seconds(a) - cpu_before) / recorded_s;
    const int before = a.pastes;
    const auto released = Clock::now();
    toggle(a);
    if (!wait_for([&] { return a.pastes > before; })) {
      std::fprintf(stderr, "dictation %d was not pasted\n", i);
      std::_Exit(1);
    }
    out.push_back({double(a.pasted_at - released.time_since_epoch().count()) / 1e6, double(g_engine_ns) / 1e6,
                   g_encode_ms, g_decode_ms, recording_cpu});
    // The coordinator takes the next press once the session has reported its end.
    std::this_thread::sleep_for(20ms);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int dictations = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  double load[3] = {};
  if (getloadavg(load, 3) < 0) load[0] = -1;

  App a;
  if (!build(a, Engine::Instant)) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  std::vector<float> five_seconds(80000);
  for (size_t i = 0; i < five_seconds.size(); ++i) five_seconds[i] = 0.2f * float(std::sin(double(i) * 0.05));
  std::vector<double> pipeline_ms;
  for (const Dictation& d : dictate(a, five_seconds, dictations))
    pipeline_ms.push_back(d.release_to_paste_ms - d.engine_ms);
  tear_down(a);
  std::printf(
      "release to paste minus engine time, %d dictations of 5 s: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
      dictations, percentile(pipeline_ms, 0.5), percentile(pipeline_ms, 0.9),
      *std::max_element(pipeline_ms.begin(), pipeline_ms.end()));

  App tiny;
  if (!build(tiny, Engine::Whisper)) {
    std::fprintf(stderr, "whisper set-up failed\n");
    return 1;
  }
  const int whisper_dictations = std::max(3, dictations / 2);
  std::vector<double> whole_ms, engine_ms, encode_ms, decode_ms;
  for (const Dictation& d : dictate(tiny, whisper_test::test_audio(6.0, 21), whisper_dictations)) {
    whole_ms.push_back(d.release_to_paste_ms);
    engine_ms.push_back(d.engine_ms);
    encode_ms.push_back(d.encode_ms);
    decode_ms.push_back(d.decode_ms);
  }
  tear_down(tiny);
  std::printf(
      "release to paste, %d dictations of 6 s, whisper-tiny shape, one greedy attempt within 32 text "
      "positions: "
      "median %.1f ms, p90 %.1f ms, max %.1f ms; the model's run: median %.1f ms (encoder %.1f ms, decoding "
      "%.1f ms)\n",
      whisper_dictations, percentile(whole_ms, 0.5), percentile(whole_ms, 0.9),
      *std::max_element(whole_ms.begin(), whole_ms.end()), percentile(engine_ms, 0.5),
      percentile(encode_ms, 0.5), percentile(decode_ms, 0.5));

  App live;
  if (!build(live, Engine::Streaming)) {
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

  App real;
  const std::vector<float> speech =
      read_speech("/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0920.wav");
  if (speech.empty() || !build(real, Engine::DefaultSettingsWhisper)) {
    std::fprintf(stderr, "default-settings set-up failed (speech from pocketsphinx-testdata)\n");
    return 1;
  }
  const int real_dictations = std::max(3, dictations / 4);
  std::vector<double> real_ms, real_engine_ms, real_cpu;
  for (const Dictation& d : dictate(real, speech, real_dictations)) {
    real_ms.push_back(d.release_to_paste_ms);
    real_engine_ms.push_back(d.engine_ms);
    real_cpu.push_back(d.recording_cpu_per_second);
  }
  tear_down(real);
  std::printf(
      "default settings (Silero detector, real-time microphone), %d dictations of %.2f s of speech, "
      "whisper-tiny "
      "shape's first attempt: recording %.3f CPU-s per s (median; max %.3f); stop to text handed to delivery "
      "median %.1f ms, p90 %.1f ms, max %.1f ms; the model's run median %.1f ms\n",
      real_dictations, double(speech.size()) / 16000.0, percentile(real_cpu, 0.5),
      *std::max_element(real_cpu.begin(), real_cpu.end()), percentile(real_ms, 0.5), percentile(real_ms, 0.9),
      *std::max_element(real_ms.begin(), real_ms.end()), percentile(real_engine_ms, 0.5));
  std::printf("load average at start: %.1f %.1f %.1f on %d cores\n", load[0], load[1], load[2], get_nprocs());
  return 0;
}
