#pragma once
// The shell's updater service as the pages call it: "plugin:updater|check" answers the newer
// release (with a resource id) or null; "plugin:updater|download_and_install" downloads that
// release, sends its progress as the event the page names in `onEvent` ({"event": "Started" |
// "Progress" | "Finished", "data": …}), verifies it and swaps the executable in. Both run on a
// worker thread and answer the call when done. While updates are switched off (the environment
// or the settings) nothing is fetched.
//
// Threads: handle() may be called from any thread; pending_ is guarded by mutex_.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/lib/invoke/invoke.h"
#include "src/updater/updater.h"

namespace parlen {

class UpdaterPlugin : public std::enable_shared_from_this<UpdaterPlugin> {
 public:
  struct Options {
    updater::UpdaterConfig config;
    std::filesystem::path install_target;  // the executable to replace
    std::function<bool(AppHandle&)> updates_allowed;
  };
  explicit UpdaterPlugin(Options options);

  // The plugin as this build is configured: its endpoint and key, the running executable,
  // and the environment switch and the settings deciding whether updates are allowed.
  static std::shared_ptr<UpdaterPlugin> for_this_build();

  // Answers `command` ("check", "download_and_install"); false for any other command.
  bool handle(std::string_view command, Invoke invoke);

 private:
  void check(Invoke invoke);
  void download_and_install(Invoke invoke);
  void finish_check(const Invoke& invoke);
  void finish_install(const Invoke& invoke, const std::string& channel,
                      const updater::ReleaseManifest& release);

  Options options_;
  updater::Updater updater_;
  std::mutex mutex_;
  uint64_t next_rid_ = 1;
  std::map<uint64_t, updater::ReleaseManifest> pending_;
};

}  // namespace parlen
