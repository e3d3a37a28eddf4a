// How much of an engine run is the engine's own work (features, tensors, decoding loops)
// rather than ONNX Runtime's session calls, on models of realistic width with random
// weights, and how long the features of 30 s of audio take. Prints one line per figure, with
// the number of words transcribed (one per token for these models' vocabularies).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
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

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  const std::string models = PARLEN_ONNX_BENCH_MODELS;
  const std::vector<float> audio = speechlike(30.0);

  for (const auto& [label, config] :
       {std::pair{"filter-bank features, 30 s", sense_voice_feature_config(false)},
        std::pair{"log-mel features (GigaAM), 30 s", gigaam_feature_config()}}) {
    double best = 1e300;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      const FeatureMatrix f = compute_log_mel_features(audio, config);
      best = std::min(best, ms(Clock::now() - start));
      if (f.rows == 0) return 1;
    }
    std::printf("%-34s %9.1f ms\n", label, best);
  }

  {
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

  auto gigaam = OnnxGigaAmEngine::load(models + "/gigaam");
  if (report(gigaam, "gigaam"))
    measure("GigaAM, 30 s", [&] { return text_of("gigaam", gigaam->transcribe(audio)); });

  auto sense_voice = OnnxSenseVoiceEngine::load(models + "/sense_voice");
  if (report(sense_voice, "sense_voice"))
    measure("SenseVoice, 30 s", [&] {
      return text_of("sense_voice", onnx_sense_voice_transcribe(*sense_voice, audio, "auto", true));
    });

  auto parakeet = OnnxParakeetEngine::load(models + "/parakeet");
  if (report(parakeet, "parakeet"))
    measure("Parakeet, 30 s", [&] { return text_of("parakeet", parakeet->transcribe(audio)); });

  auto canary = OnnxCanaryEngine::load(models + "/canary");
  if (report(canary, "canary"))
    measure("Canary, 30 s",
            [&] { return text_of("canary", canary->transcribe(audio, std::nullopt, false)); });

  auto cohere = OnnxCohereEngine::load(models + "/cohere");
  if (report(cohere, "cohere"))
    measure("Cohere, 30 s", [&] { return text_of("cohere", cohere->transcribe(audio, "en")); });

  auto moonshine = OnnxMoonshineEngine::load(models + "/moonshine", 7);
  if (report(moonshine, "moonshine"))
    measure("Moonshine base, 30 s", [&] { return text_of("moonshine", moonshine->transcribe(audio)); });

  auto streaming =
      OnnxMoonshineStreamingEngine::load(models + "/moonshine_streaming", ModelQuantization::FP32, 0);
  if (report(streaming, "moonshine_streaming"))
    measure("Moonshine streaming, 30 s",
            [&] { return text_of("moonshine_streaming", streaming->transcribe(audio)); });
  return 0;
}
