/*
 * Chooses the builder for a model's engine type and supplies the engine names used in failure
 * texts. Both public functions read one constant table through entry(); the ONNX types share a
 * builder and differ here only in the load text passed to it.
 */
#include "src/managers/transcription/engine_builder.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "src/managers/transcription/onnx_engines.h"
#include "src/managers/transcription/speech_library_engine.h"

namespace parlen {

namespace {

struct EngineEntry {
  EngineType type;
  std::string_view failure_label;
  std::string_view load_prefix;  // "Failed to load ... model {}: {}"
};

// Indexed by EngineType.
constexpr std::array<EngineEntry, 8> kEngines{{
    // The speech library's text names the family its file declares (build_speech_library_engine).
    {EngineType::SpeechLibrary, "Parlen Speech", ""},
    {EngineType::Parakeet, "Parakeet", "Failed to load parakeet model {}: {}"},
    {EngineType::Moonshine, "Moonshine", "Failed to load moonshine model {}: {}"},
    {EngineType::MoonshineStreaming, "Moonshine streaming",
     "Failed to load moonshine streaming model {}: {}"},
    {EngineType::SenseVoice, "SenseVoice", "Failed to load SenseVoice model {}: {}"},
    {EngineType::GigaAM, "GigaAM", "Failed to load gigaam model {}: {}"},
    {EngineType::Canary, "Canary", "Failed to load canary model {}: {}"},
    {EngineType::Cohere, "Cohere", "Failed to load cohere model {}: {}"},
}};

// The enum's value is the row number and the row's own type field is not compared, so the rows
// must stay in the enum's order.
const EngineEntry& entry(EngineType type) {
  return kEngines[static_cast<size_t>(type)];
}

}  // namespace

std::string_view engine_failure_label(EngineType type) {
  return entry(type).failure_label;
}

Result<std::unique_ptr<LoadedEngine>> build_engine(const EngineBuildRequest& request, AppHandle& app) {
  const EngineType type = request.model.engine_type;
  // Handled before the lookup because this row's load text is empty; that builder words its own
  // failures.
  if (type == EngineType::SpeechLibrary) return build_speech_library_engine(request, app);
  return build_onnx_engine(request, entry(type).load_prefix);
}

}  // namespace parlen
