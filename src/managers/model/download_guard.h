#pragma once
// Registration of a running download in the model manager, and the guard that undoes it on
// every way out (failure, cancellation, or the download's task being dropped) unless the
// download disarms it after success.

#include <optional>
#include <string>

#include "base/result.h"
#include "src/managers/model/cancellation_token.h"
#include "src/managers/model/model_manager.h"

namespace parlen {

// How one download ended: success (a cancellation included), or its error text. `refused`
// marks a request for a model that was already downloading; it is answered without a
// failure event, since nothing failed.
struct DownloadStatus {
  std::optional<std::string> error;
  bool refused = false;
  bool ok() const { return !error; }
  static DownloadStatus success() { return {}; }
  static DownloadStatus failure(std::string text) { return {std::move(text), false}; }
};

// Puts a new token into the table of active downloads and marks the model as downloading.
// A model that already has a running download is refused with "Model {} is already
// downloading", before anything of that download is touched.
Result<CancellationToken> register_download(ModelManager& manager, const std::string& model_id);

// Whether a download of the model is registered right now.
bool is_download_registered(ModelManager& manager, const std::string& model_id);

class DownloadGuard {
 public:
  DownloadGuard(ModelManager& manager, std::string model_id);
  ~DownloadGuard();
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  void disarm() { disarmed_ = true; }

 private:
  std::string model_id_;
  ModelManager& manager_;
  bool disarmed_ = false;
};

// Removes the model's entry from the table of active downloads (its token is not cancelled).
void unregister_download(ModelManager& manager, const std::string& model_id);

}  // namespace parlen
