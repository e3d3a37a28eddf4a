#pragma once
// The front-end's download command and the JSON replies of the model list commands.

#include <string>

#include "base/result.h"
#include "src/managers/model/model_download.h"
#include "src/managers/model/model_manager.h"

namespace parlen {

// Fetches and installs the model and replies when the download has ended; a cancelled
// download is a success. Every failure is logged and sent as "model-download-failed" with the
// same text as the reply, except the refusal of a model that is already downloading, which
// leaves the running download alone and sends nothing.
Status download_model(ModelManager& model_manager, const std::string& model_id,
                      const ModelDownloadOptions& options = {});

// The JSON array of every registry record, in listing order.
std::string get_available_models_reply(const ModelManager& model_manager);
// The record's JSON object, or "null" when the registry has no such id.
std::string get_model_info_reply(const ModelManager& model_manager, const std::string& model_id);

}  // namespace parlen
