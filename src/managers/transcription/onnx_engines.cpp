/*
 * Loads the ONNX engine that a model's type names and hides its particular call signature behind
 * one run function. The builder picks a case by engine type, the shared build step loads the
 * engine and reports failures, and a small lambda per engine turns a request into that engine's
 * arguments. OnnxLoadedEngine then holds the lambda and adds what all the engines share:
 * cancellation, error text and the bound on transcript length. The engine lives in a shared
 * pointer captured by the lambda, so it lasts as long as the run function does.
 */
#include "src/managers/transcription/onnx_engines.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "engines/decode/transcription.h"
#include "engines/onnx/canary/canary_engine.h"
#include "engines/onnx/cohere/cohere_engine.h"
#include "engines/onnx/gigaam/gigaam_engine.h"
#include "engines/onnx/moonshine/moonshine_engine.h"
#include "engines/onnx/moonshine_streaming/moonshine_streaming_engine.h"
#include "engines/onnx/parakeet/parakeet_engine.h"
#include "engines/onnx/sense_voice/sense_voice_engine.h"
#include "engines/onnx_runtime/onnx_log.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

// The Moonshine model the built-in entry downloads (8 decoder layers, 6 tokens a second).
constexpr uint8_t kMoonshineVariant = 7;

using RunFn =
    std::function<onnx::OnnxResult<EngineRunOutput>(const std::vector<float>&, const EngineRunRequest&)>;

// Adapts a run function to the LoadedEngine interface. The engine's concrete type is known only to
// the function, so this class needs no template and no case per engine.
class OnnxLoadedEngine : public LoadedEngine {
 public:
  OnnxLoadedEngine(EngineType type, RunFn run) : type_(type), run_(std::move(run)) {}
  EngineType engine_type() const override { return type_; }
  std::string backend_name() const override { return "onnx"; }
  Result<EngineRunOutput> transcribe(const std::vector<float>& samples,
                                     const EngineRunRequest& request) override {
    // A named local on purpose: it is destroyed when transcribe returns, so the request's
    // terminator stays in scope for the whole run. An unnamed temporary would be gone before run_
    // starts.
    const onnx::TerminationScope cancellable(request.terminator);
    auto output = run_(samples, request);
    if (!output.ok()) return make_error(output.error().display());
    EngineRunOutput out = std::move(output).value();
    // Kept up to the bound, with the warning of a transcript cut at the engine's limit.
    const size_t limit = onnx::transcript_byte_bound(samples.size());
    // The text is shortened in place and still returned as a success; only cut_short tells the
    // caller that words are missing. The seconds assume 16 kHz, so 160000 samples read as 10.0 s.
    if (onnx::cut_transcript(out.text, limit))
      out.cut_short = fmt::format("the transcript passed {} bytes, the most {:.1f} s of audio may give",
                                  limit, static_cast<double>(samples.size()) / 16000.0);
    return out;
  }

 private:
  EngineType type_;
  RunFn run_;
};

// The engines log through their own sink; records go to the application's log with their
// engine module's target.
void route_engine_logs() {
  static std::once_flag once;
  // Each build passes through here, possibly from several threads, but the sink is installed only
  // once in the process.
  std::call_once(once, [] {
    onnx::set_log_sink([](onnx::LogLevel level, std::string_view target, std::string_view message) {
      // Levels are converted by number, so the two enums must keep the same values in the same
      // order.
      const auto l = static_cast<log::Level>(static_cast<int>(level));
      if (log::enabled(l, target)) log::write(l, target, message);
    });
  });
}

// Leaves every other field at its default, so a run that handed its engine a language must set
// that afterwards.
EngineRunOutput text_only(std::string text) {
  EngineRunOutput out;
  out.text = std::move(text);
  return out;
}

// SenseVoice knows five languages; Chinese in either script is "zh", anything else "auto".
std::string sense_voice_language(const std::string& intent) {
  if (intent == "zh-Hans" || intent == "zh-Hant") return "zh";
  // The match is exact: "yue" stays "yue", while "fr" or "en-US" falls through to "auto".
  for (const char* code : {"zh", "en", "ja", "ko", "yue"})
    if (intent == code) return intent;
  return "auto";
}

// Loads Engine with `load`, then wraps it with the run that `make_run` builds around it.
template <class Engine, class Load, class MakeRun>
Result<std::unique_ptr<LoadedEngine>> build(const EngineBuildRequest& request, std::string_view prefix,
                                            Load&& load, MakeRun&& make_run) {
  // The prefix is a run-time format string filled with the model id and then the error. fmt cannot
  // check it while compiling, and a placeholder beyond those two would throw.
  auto engine = load(request.path);
  if (!engine.ok())
    return make_error(fmt::format(fmt::runtime(prefix), request.model.id, engine.error().display()));
  // std::function needs a copyable target. Sharing the engine lets the lambda be copied without
  // copying the engine, even if the engine can only be moved.
  auto shared = std::make_shared<Engine>(std::move(engine).value());
  return std::unique_ptr<LoadedEngine>(
      std::make_unique<OnnxLoadedEngine>(request.model.engine_type, make_run(std::move(shared))));
}

// The text of a plain engine's result: the text itself, or the result's `text`.
std::string result_text(std::string text) {
  // Overload resolution prefers this plain function for a std::string; other result types go to
  // the template below, which needs a `text` member.
  return text;
}
template <class EngineResult>
std::string result_text(EngineResult result) {
  // The move must be spelled out, since a member of a local object is not moved implicitly on
  // return.
  return std::move(result.text);
}

// The engines whose run takes the samples alone and gives back only text.
template <class Engine, class Load>
Result<std::unique_ptr<LoadedEngine>> build_text_engine(const EngineBuildRequest& request,
                                                        std::string_view prefix, Load&& load) {
  return build<Engine>(request, prefix, std::forward<Load>(load),
                       [](std::shared_ptr<Engine> engine) -> RunFn {
                         // The capture is by value, which keeps the engine alive after the outer
                         // lambda returns. The request is left unnamed because these engines take
                         // no language or translation choice, so handed_language stays unset;
                         // cancellation still works through OnnxLoadedEngine.
                         return [engine](const std::vector<float>& samples,
                                         const EngineRunRequest&) -> onnx::OnnxResult<EngineRunOutput> {
                           auto result = engine->transcribe(samples);
                           if (!result.ok()) return result.error();
                           return text_only(result_text(std::move(result).value()));
                         };
                       });
}

}  // namespace

Result<std::unique_ptr<LoadedEngine>> build_onnx_engine(const EngineBuildRequest& request,
                                                        std::string_view load_prefix) {
  // Comes before any load, so that what an engine logs while loading reaches the application's log
  // too.
  route_engine_logs();
  switch (request.model.engine_type) {
    case EngineType::GigaAM:
      return build_text_engine<onnx::OnnxGigaAmEngine>(request, load_prefix, onnx::OnnxGigaAmEngine::load);
    case EngineType::SenseVoice:
      return build<onnx::OnnxSenseVoiceEngine>(
          request, load_prefix, onnx::OnnxSenseVoiceEngine::load,
          [](std::shared_ptr<onnx::OnnxSenseVoiceEngine> engine) -> RunFn {
            return [engine](const std::vector<float>& samples,
                            const EngineRunRequest& run) -> onnx::OnnxResult<EngineRunOutput> {
              // The mapped code is both what the engine runs with and what is reported. An intent
              // of "fr" runs as "auto" and reports no language, while "zh-Hant" runs and reports
              // as "zh".
              const std::string language = sense_voice_language(run.intent);
              auto result = onnx::onnx_sense_voice_transcribe(*engine, samples, language, true);
              if (!result.ok()) return result.error();
              EngineRunOutput out = text_only(std::move(result.value().text));
              if (language != "auto") out.handed_language = language;
              return out;
            };
          });
    case EngineType::Moonshine:
      return build_text_engine<onnx::OnnxMoonshineEngine>(
          request, load_prefix, [](const std::filesystem::path& dir) {
            return onnx::OnnxMoonshineEngine::load(dir, kMoonshineVariant);
          });
    case EngineType::Cohere:
      return build<onnx::OnnxCohereEngine>(
          request, load_prefix, onnx::OnnxCohereEngine::load,
          [](std::shared_ptr<onnx::OnnxCohereEngine> engine) -> RunFn {
            return [engine](const std::vector<float>& samples,
                            const EngineRunRequest& run) -> onnx::OnnxResult<EngineRunOutput> {
              // The engine receives the intent unchanged, script suffix included; only the
              // reported language below is folded to "zh".
              auto text = engine->transcribe(samples, run.intent);
              if (!text.ok()) return text.error();
              EngineRunOutput out = text_only(std::move(text).value());
              if (run.intent != "auto")
                out.handed_language = run.intent == "zh-Hans" || run.intent == "zh-Hant" ? "zh" : run.intent;
              return out;
            };
          });
    case EngineType::Canary:
      return build<onnx::OnnxCanaryEngine>(
          request, load_prefix, onnx::OnnxCanaryEngine::load,
          [](std::shared_ptr<onnx::OnnxCanaryEngine> engine) -> RunFn {
            return [engine](const std::vector<float>& samples,
                            const EngineRunRequest& run) -> onnx::OnnxResult<EngineRunOutput> {
              auto text = engine->transcribe(samples, run.intent, run.translate_to_english);
              if (!text.ok()) return text.error();
              EngineRunOutput out = text_only(std::move(text).value());
              if (run.intent != "auto") out.handed_language = run.intent;
              // Taken from the request, not from anything the engine returned.
              out.translated = run.translate_to_english;
              return out;
            };
          });
    case EngineType::Parakeet:
      return build_text_engine<onnx::OnnxParakeetEngine>(request, load_prefix,
                                                         onnx::OnnxParakeetEngine::load);
    case EngineType::MoonshineStreaming:
      return build_text_engine<onnx::OnnxMoonshineStreamingEngine>(
          request, load_prefix, [](const std::filesystem::path& dir) {
            return onnx::OnnxMoonshineStreamingEngine::load(dir, onnx::ModelQuantization::FP32, 0);
          });
    // Listed by name instead of under a default, so a compiler that checks switches over enums can
    // point out a newly added engine type. It leaves the switch for the error below, which uses
    // the caller's prefix like any load failure.
    case EngineType::SpeechLibrary:
      break;
  }
  return make_error(fmt::format(fmt::runtime(load_prefix), request.model.id, "not an ONNX engine"));
}

}  // namespace parlen
