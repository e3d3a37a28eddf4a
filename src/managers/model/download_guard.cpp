/*
 * Keeps the table of cancellation tokens and the model's is_downloading flag in step: registering
 * adds a token, then sets the flag; an armed guard's destructor undoes both. The table is touched
 * only under its own mutex.
 */
#include "src/managers/model/download_guard.h"

#include <fmt/format.h>

namespace parlen {

Result<CancellationToken> register_download(ModelManager& manager, const std::string& model_id) {
  CancellationToken token;
  {
    auto& table = *manager.cancel_tokens();
    std::lock_guard lock(table.mutex);
    // emplace leaves an existing entry alone, so a refused request cannot replace the running
    // download's token.
    if (!table.tokens.emplace(model_id, token).second) {
      return make_error(fmt::format("Model {} is already downloading", model_id));
    }
  }
  manager.with_model(model_id, [](ModelInfo& m) { m.is_downloading = true; });
  return token;
}

bool is_download_registered(ModelManager& manager, const std::string& model_id) {
  auto& table = *manager.cancel_tokens();
  std::lock_guard lock(table.mutex);
  return table.tokens.count(model_id) > 0;
}

void unregister_download(ModelManager& manager, const std::string& model_id) {
  auto& table = *manager.cancel_tokens();
  std::lock_guard lock(table.mutex);
  table.tokens.erase(model_id);
}

DownloadGuard::DownloadGuard(ModelManager& manager, std::string model_id)
    : model_id_(std::move(model_id)), manager_(manager) {}

DownloadGuard::~DownloadGuard() {
  if (disarmed_) return;
  // Cleared before the entry goes; otherwise a new registration could slip in between and lose its
  // flag.
  manager_.with_model(model_id_, [](ModelInfo& m) { m.is_downloading = false; });
  unregister_download(manager_, model_id_);
}

}  // namespace parlen
