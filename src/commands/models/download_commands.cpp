#include "src/commands/models/download_commands.h"

#include "src/commands/models/model_commands.h"
#include "src/managers/model/model_json.h"
#include "src/utils/log.h"

namespace parlen {

Status download_model(ModelManager& model_manager, const std::string& model_id,
                      const ModelDownloadOptions& options) {
  const DownloadStatus status = run_model_download(model_manager, model_id, options);
  if (status.ok()) return {};
  if (status.refused) {
    LOG_INFO(kModelCommandsLogTarget, "{}", *status.error);
    return make_error(*status.error);
  }
  LOG_ERROR(kModelCommandsLogTarget, "Model download failed for {}: {}", model_id, *status.error);
  EventPayload payload;
  payload["model_id"] = model_id;
  payload["error"] = *status.error;
  (void)model_manager.app_handle().emit("model-download-failed", payload);
  return make_error(*status.error);
}

std::string get_available_models_reply(const ModelManager& model_manager) {
  std::string out = "[";
  bool first = true;
  for (const ModelInfo& model : model_manager.get_available_models()) {
    if (!first) out += ',';
    first = false;
    serialize_model_info(model, out);
  }
  return out + "]";
}

std::string get_model_info_reply(const ModelManager& model_manager, const std::string& model_id) {
  const auto model = model_manager.get_model_info(model_id);
  if (!model) return "null";
  std::string out;
  serialize_model_info(*model, out);
  return out;
}

}  // namespace parlen
