#pragma once
// Fetching and installing one model of the registry: direct downloads with resume for
// address sources (folder models unpacked afterwards), the model-hub download for hub
// sources. Keeps the registry's download flags and the table of active downloads right on
// every way out, and announces success with "model-download-complete".

#include <string>

#include "src/managers/model/download/resumable_download.h"
#include "src/managers/model/download_guard.h"
#include "src/managers/model/hf_download.h"
#include "src/managers/model/model_manager.h"

namespace parlen {

struct ModelDownloadOptions {
  DirectDownloadOptions direct;
  HubDownloadOptions hub;
};

// Blocks until the download has ended. A cancellation is a success.
DownloadStatus run_model_download(ModelManager& manager, const std::string& model_id,
                                  const ModelDownloadOptions& options = {});

}  // namespace parlen
