#pragma once
// The download of a model-hub file: skips work when the file is already present, registers
// the download so it can be cancelled, makes up to four attempts through the model-hub client
// (four parallel streams first, then one) with a stall watchdog and exponential back-off, and
// when the hub fails falls back to the catalog's mirror servers with the direct download.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "src/catalog/catalog.h"
#include "src/managers/model/download/resumable_download.h"
#include "src/managers/model/download_guard.h"
#include "src/managers/model/hubclient/hub_client.h"
#include "src/managers/model/model_manager.h"

namespace parlen {

// Parallel streams of each attempt; the attempt count is the table's length.
inline const std::vector<size_t> HF_ATTEMPT_STREAMS = {4, 1, 1, 1};

struct HubDownloadOptions {
  std::vector<size_t> attempt_streams = HF_ATTEMPT_STREAMS;
  std::chrono::milliseconds stall_limit{60000};     // no payload bytes for longer: the attempt stalled
  std::chrono::milliseconds watchdog_period{5000};  // how often the watchdog looks
  std::chrono::milliseconds backoff_unit{1000};     // the wait before attempt n+1 is 2^n units
  std::chrono::milliseconds progress_interval = kProgressInterval;
  const ModelCatalog* catalog = nullptr;  // the embedded catalog when null
  std::optional<HubClientConfig> client;  // from the environment when empty; streams set per attempt
  DirectDownloadOptions mirror;           // for downloads from the catalog's mirrors
};

// The endpoint from HF_ENDPOINT (when set and valid UTF-8) and the cache root from HF_HOME
// (or ~/.cache/huggingface/hub); fails when no cache root can be formed.
Result<HubClientConfig> hub_client_config_from_environment();

DownloadStatus download_hf_model(ModelManager& manager, const ModelInfo& model, const std::string& repo_id,
                                 const std::string& revision, const HubDownloadOptions& options = {});

}  // namespace parlen
