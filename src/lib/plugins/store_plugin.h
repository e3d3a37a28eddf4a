#pragma once
// `plugin:store|…`: key-value stores the pages keep as JSON files in the application data
// folder. Each store is loaded once per process and shared by every page that loads the
// same path; changes are written at once (unless the page turned saving off) by replacing the
// file atomically, readable by the user only.
//
// Threads: calls arrive on the main thread; one lock guards the table of open stores and
// their contents, so saving from any thread stays consistent.

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "src/lib/invoke/invoke.h"
#include "src/lib/plugins/plugin_resources.h"

namespace parlen {

// The file of the store a page names: a relative path ending in ".json" that stays inside the
// data folder once links are followed. The settings file is the native side's own (its writes
// go through the settings lock), so no store may be opened on it.
Result<std::filesystem::path> store_file_path(const std::filesystem::path& data_dir,
                                              std::string_view requested);

class StorePlugin {
 public:
  explicit StorePlugin(PluginResources& resources) : resources_(resources) {}
  PluginReply handle(const Invoke& invoke, std::string_view command);

 private:
  struct Store;
  PluginReply load(const Invoke& invoke);
  Result<std::shared_ptr<Store>> store_of(const Invoke& invoke);

  PluginResources& resources_;
  std::mutex mutex_;  // guards open_ and the content of every store
  std::map<std::filesystem::path, uint32_t> open_;
};

}  // namespace parlen
