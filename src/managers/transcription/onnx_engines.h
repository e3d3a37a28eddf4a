#pragma once
// The ONNX engines as the transcription manager holds them: one builder per engine type that
// loads the engine from its model folder, and the run that turns a dictation into its text.

#include <memory>

#include "src/managers/transcription/engine_builder.h"
#include "src/managers/transcription/loaded_engine.h"

namespace parlen {

// Loads the ONNX engine named by the model's engine type from request.path (a folder). The
// failure text is `load_prefix` ("Failed to load <engine> model {}: {}") filled with the model
// id and the engine's error.
Result<std::unique_ptr<LoadedEngine>> build_onnx_engine(const EngineBuildRequest& request,
                                                        std::string_view load_prefix);

}  // namespace parlen
