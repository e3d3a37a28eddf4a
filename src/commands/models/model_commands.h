#pragma once
// The front-end's model commands: choose the active model, ask which model is loaded or
// selected, rescan the disk, cancel a download, delete a model, and list the registry.
// Each is called with the shared managers from managed state; the front-end sends only the
// model id (key "modelId"). Errors are the plain texts the front-end shows.

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/app/app_handle.h"
#include "src/managers/model/model_info.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/model/transcription_port.h"

namespace parlen {

inline constexpr const char* kModelCommandsLogTarget = "parlen_app_lib::commands::models";

// Loads the chosen model under the transcription manager's loading claim and stores it as the
// selection; a failed load puts the earlier selection back.
Status set_active_model(AppHandle& app, ModelManager& model_manager, TranscriptionPort& transcription,
                        const std::string& model_id);

// Runs discovery again (one rescan at a time) and emits "models-updated".
Status rescan_local_models(ModelManager& model_manager);

// True when the transcription manager holds no model.
bool is_model_loading(const TranscriptionPort& transcription);

// The id of the model the transcription manager holds, if any.
std::optional<std::string> get_transcription_model_status(const TranscriptionPort& transcription);

// The stored selection (the empty text when none was chosen).
std::string get_current_model(AppHandle& app);

// Stops a running download of the model; never fails.
void cancel_download(ModelManager& model_manager, const std::string& model_id);

// Unloads and deselects the model when it is the selected one, then removes its files.
Status delete_model(AppHandle& app, ModelManager& model_manager, TranscriptionPort& transcription,
                    const std::string& model_id);

std::vector<ModelInfo> get_available_models(const ModelManager& model_manager);
std::optional<ModelInfo> get_model_info(const ModelManager& model_manager, const std::string& model_id);

}  // namespace parlen
