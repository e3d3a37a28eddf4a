// How much of an engine run is the engine's own work (features, tensors, decoding loops)
// rather than ONNX Runtime's session calls, on models of realistic width with random
// weights, and how long the features of 30 s of audio take. Prints one line per figure, with
// the number of words transcribed (one per token for these models' vocabularies).
// onnx_engines_bench [NAME...] measures only the figures whose names contain one of the
// words given (case-insensitive), e.g. `features parakeet`.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engines/decode/greedy_decode.h"
#include "engines/features/log_mel.h"
#include "engines/onnx/canary/canary_engine.h"
#include "engines/onnx/cohere/cohere_engine.h"
#include "engines/onnx/gigaam/gigaam_engine.h"
#include "engines/onnx/moonshine/moonshine_engine.h"
#include "engines/onnx/moonshine_streaming/moonshine_streaming_engine.h"
#include "engines/onnx/parakeet/parakeet_engine.h"
#include "engines/onnx/sense_voice/sense_voice_engine.h"
#include "engines/onnx_runtime/session.h"
#include "engines/onnx_runtime/tensor_io.h"
#include "tests/support/process_cpu.h"

namespace {

using namespace parlen::onnx;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;

std::vector<float> speechlike(double seconds) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> s(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = 0.3f * std::sin(0.07f * static_cast<float>(i)) * std::sin(0.0003f * static_cast<float>(i)) +
           noise(rng);
  return s;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

size_t words(const std::string& text) {
  size_t count = 0;
  bool in_word = false;
  for (const char c : text) {
    if (c != ' ' && !in_word) ++count;
    in_word = c != ' ';
  }
  return count;
}

// Best of kRuns: wall time, and the part of it inside ONNX Runtime's Run. `run` gives the
// text, or nothing after printing why it failed.
void measure(const char* name, const std::function<std::optional<std::string>()>& run) {
  const auto first = run();  // warm-up
  if (!first) return;
  double best_wall = 1e300, best_inside = 0;
  for (int i = 0; i < kRuns; ++i) {
    const uint64_t before = onnx_run_nanoseconds();
    const auto start = Clock::now();
    run();
    const double wall = ms(Clock::now() - start);
    const double inside = static_cast<double>(onnx_run_nanoseconds() - before) / 1e6;
    if (wall < best_wall) {
      best_wall = wall;
      best_inside = inside;
    }
  }
  std::printf("%-34s run %9.1f ms, inside ONNX Runtime %9.1f ms, outside %5.2f %% (%zu words)\n", name,
              best_wall, best_inside, 100.0 * (best_wall - best_inside) / best_wall, words(*first));
}

// The text of a run, or nothing after printing the error.
template <class Value>
std::optional<std::string> text_of(const char* name, const OnnxResult<Value>& result) {
  if (!result.ok()) {
    std::printf("%s: %s\n", name, result.error().display().c_str());
    return std::nullopt;
  }
  if constexpr (std::is_same_v<Value, std::string>)
    return *result;
  else
    return result->text;
}

template <class Engine>
bool report(const OnnxResult<Engine>& engine, const char* name) {
  if (engine.ok()) return true;
  std::printf("%s: %s\n", name, engine.error().display().c_str());
  return false;
}

// The figure `name` of the engine `loaded` from the models folder `dir`, each run `run` on it;
// an engine that did not load is reported instead.
template <class Engine, class Run>
void measure_engine(const char* name, const char* dir, OnnxResult<Engine> loaded, const Run& run) {
  if (report(loaded, dir)) measure(name, [&] { return text_of(dir, run(*loaded)); });
}

// Writes the models unless a complete set newer than the generator is there: the stamp is
// written only after the generator succeeds, so an interrupted run starts over.
bool ensure_models(const std::string& folder) {
  namespace fs = std::filesystem;
  const fs::path stamp = fs::path(folder) / "stamp";
  const fs::path generator = PARLEN_ONNX_BENCH_GENERATOR;
  std::error_code ec;
  if (fs::exists(stamp, ec) && fs::last_write_time(stamp, ec) >= fs::last_write_time(generator, ec) && !ec)
    return true;
  std::printf("Writing the benchmark models into %s (half a minute or more)\n", folder.c_str());
  fs::remove(stamp, ec);
  std::string python = PARLEN_ONNX_BENCH_PYTHON, script = generator.string(), out = folder;
  char* argv[] = {python.data(), script.data(), out.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv, environ) != 0) {
    std::printf("Could not start %s\n", python.c_str());
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("Writing the benchmark models failed\n");
    return false;
  }
  return static_cast<bool>(std::ofstream(stamp));
}

// An engine session's options with the pools' spinning on (the runtime's default) and off
// (what the engines use): GigaAM's encoder session (one run over 30 s of features) as the engine
// runs it; per setting the best run's wall time and the process's CPU in it, then what the
// loaded session costs while it idles, right after loading and right after a run.
void measure_spinning(const std::string& models, const std::vector<float>& audio) {
  namespace fs = std::filesystem;
  fs::path file = fs::path(models) / "gigaam" / "model.int8.onnx";
  if (!fs::exists(file)) file = fs::path(models) / "gigaam" / "model.onnx";
  const FeatureMatrix mel = compute_log_mel_features(audio, gigaam_feature_config());
  std::vector<float> bands(mel.values.size());
  for (size_t t = 0; t < mel.rows; ++t)
    for (size_t m = 0; m < mel.cols; ++m) bands[m * mel.rows + t] = mel.values[t * mel.cols + m];
  const int64_t shape[] = {1, static_cast<int64_t>(mel.cols), static_cast<int64_t>(mel.rows)};
  std::vector<int64_t> lengths = {static_cast<int64_t>(mel.rows)};
  const int64_t lengths_shape[] = {1};
  auto idle_cpu = [](double seconds) {
    const double before = parlen_test::process_cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (parlen_test::process_cpu_seconds() - before) /
           std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (const bool spinning : {true, false}) {
    SessionOptions options = engine_session_options();
    options.allow_spinning = spinning;
    auto session = create_onnx_session(file, options);
    if (!session.ok()) {
      std::printf("GigaAM session: %s\n", session.error().message.c_str());
      return;
    }
    const double idle_loaded = idle_cpu(3.0);
    double best = 1e300, best_cpu = 0;
    for (int i = 0; i < 1 + 5; ++i) {
      auto features = input_f32(bands, shape);
      auto feature_lengths = input_i64(lengths, lengths_shape);
      if (!features.ok() || !feature_lengths.ok()) return;
      const NamedInput inputs[] = {{"features", features->get()},
                                   {"feature_lengths", feature_lengths->get()}};
      const std::string output = session->outputs().front().name;
      const std::string_view wanted[] = {output};
      const double cpu_before = parlen_test::process_cpu_seconds();
      const auto start = Clock::now();
      auto outputs = run_session(*session, inputs, wanted);
      const double wall = ms(Clock::now() - start);
      const double cpu = parlen_test::process_cpu_seconds() - cpu_before;
      if (!outputs.ok()) {
        std::printf("GigaAM run: %s\n", outputs.error().display().c_str());
        return;
      }
      if (i > 0 && wall < best) {
        best = wall;
        best_cpu = cpu;
      }
    }
    const double idle_after = idle_cpu(3.0);
    std::printf(
        "GigaAM session, spinning %-3s        run %9.1f ms, %.2f CPU-s in it; idle loaded %.2f%% of a core, "
        "idle "
        "after a run %.2f%%\n",
        spinning ? "on" : "off", best, best_cpu, 100 * idle_loaded, 100 * idle_after);
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  const std::vector<std::string> picked(argv + 1, argv + argc);
  const auto wanted = [&](const char* name) {
    if (picked.empty()) return true;
    const std::string have = lower(name);
    return std::any_of(picked.begin(), picked.end(),
                       [&](const std::string& word) { return have.find(lower(word)) != std::string::npos; });
  };
  const std::string models = PARLEN_ONNX_BENCH_MODELS;
  const std::vector<float> audio = speechlike(30.0);

  for (const auto& [label, config] :
       {std::pair{"filter-bank features, 30 s", sense_voice_feature_config(false)},
        std::pair{"log-mel features (GigaAM), 30 s", gigaam_feature_config()}}) {
    if (!wanted(label)) continue;
    double best = 1e300;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      const FeatureMatrix f = compute_log_mel_features(audio, config);
      best = std::min(best, ms(Clock::now() - start));
      if (f.rows == 0) return 1;
    }
    std::printf("%-34s %9.1f ms\n", label, best);
  }

  if (wanted("CTC greedy decode")) {
    // SenseVoice's CTC pass over 30 s: 504 output frames of 25055 scores, blank mostly winning.
    constexpr size_t kFrames = 504, kVocabulary = 25055;
    std::mt19937 rng(5);
    std::normal_distribution<float> score(0.0f, 1.0f);
    std::vector<float> scores(kFrames * kVocabulary);
    for (float& v : scores) v = score(rng);
    for (size_t t = 0; t < kFrames; ++t)
      if (t % 4 != 0) scores[t * kVocabulary] = 20.0f;
    double best = 1e300;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      const auto tokens = ctc_greedy_decode(scores, kFrames, kVocabulary, kFrames, 0);
      best = std::min(best, ms(Clock::now() - start));
      if (tokens.empty()) return 1;
    }
    std::printf("%-34s %9.1f ms\n", "CTC greedy decode, 504 x 25055", best);
  }

  if (wanted("spinning")) {
    if (!ensure_models(models)) return 1;
    measure_spinning(models, audio);
  }

  const char* const engines[] = {
      "GigaAM, 30 s", "SenseVoice, 30 s",     "Parakeet, 30 s",           "Canary, 30 s",
      "Cohere, 30 s", "Moonshine base, 30 s", "Moonshine streaming, 30 s"};
  if (std::none_of(std::begin(engines), std::end(engines), wanted)) return 0;
  if (!ensure_models(models)) return 1;

  if (wanted(engines[0]))
    measure_engine(engines[0], "gigaam", OnnxGigaAmEngine::load(models + "/gigaam"),
                   [&](auto& gigaam) { return gigaam.transcribe(audio); });
  if (wanted(engines[1]))
    measure_engine(
        engines[1], "sense_voice", OnnxSenseVoiceEngine::load(models + "/sense_voice"),
        [&](auto& sense_voice) { return onnx_sense_voice_transcribe(sense_voice, audio, "auto", true); });
  if (wanted(engines[2]))
    measure_engine(engines[2], "parakeet", OnnxParakeetEngine::load(models + "/parakeet"),
                   [&](auto& parakeet) { return parakeet.transcribe(audio); });
  if (wanted(engines[3]))
    measure_engine(engines[3], "canary", OnnxCanaryEngine::load(models + "/canary"),
                   [&](auto& canary) { return canary.transcribe(audio, std::nullopt, false); });
  if (wanted(engines[4]))
    measure_engine(engines[4], "cohere", OnnxCohereEngine::load(models + "/cohere"),
                   [&](auto& cohere) { return cohere.transcribe(audio, "en"); });
  if (wanted(engines[5]))
    measure_engine(engines[5], "moonshine", OnnxMoonshineEngine::load(models + "/moonshine", 7),
                   [&](auto& moonshine) { return moonshine.transcribe(audio); });
  if (wanted(engines[6]))
    measure_engine(
        engines[6], "moonshine_streaming",
        OnnxMoonshineStreamingEngine::load(models + "/moonshine_streaming", ModelQuantization::FP32, 0),
        [&](auto& streaming) { return streaming.transcribe(audio); });
  return 0;
}
