#pragma once
// Building a LoadedEngine from a resolved model path, one builder per engine type.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "src/managers/model/model_info.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription/loaded_engine.h"
#include "src/settings/settings_types.h"

namespace parlen {

struct EngineBuildRequest {
  const ModelInfo& model;
  std::filesystem::path path;  // a file for the speech library, a folder for ONNX engines
  std::optional<uint64_t> device_index;
  ModelManager& model_manager;  // told the model's capabilities once they are known
};

// Returns the engine or the full failure text ("Failed to load ... model <id>: ...").
using EngineBuilder =
    std::function<Result<std::unique_ptr<LoadedEngine>>(const EngineBuildRequest&, AppHandle&)>;

// The builders of this build: the speech library; each ONNX engine fails with a text
// saying it is not available.
Result<std::unique_ptr<LoadedEngine>> build_engine(const EngineBuildRequest& request, AppHandle& app);

}  // namespace parlen
