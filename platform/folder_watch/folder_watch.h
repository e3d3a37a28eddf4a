#pragma once
// Tells when the entries of a folder change (an entry added, removed or renamed in it, or a
// file in it finished being written), so what was read from the folder can be read again.

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"

namespace parlen::platform::folder_watch {

// Watches while it lives.
class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
};

// `on_change` runs on the thread of the main loop; a burst of changes may come as several calls.
using WatchFolder = std::function<Result<std::unique_ptr<FolderWatch>>(const std::filesystem::path& folder,
                                                                       std::function<void()> on_change)>;

}  // namespace parlen::platform::folder_watch
