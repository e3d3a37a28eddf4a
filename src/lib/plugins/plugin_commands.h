#pragma once
// The shell's own commands the pages call as "plugin:<plugin>|<command>": the event bridge,
// logging, application and system information, file reading within the recordings folder,
// opening addresses, process exit and restart, resource release and the updater. Calls
// reach here only after the permission check let them through.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/lib/bridge/event_listeners.h"
#include "src/lib/invoke/invoke.h"
#include "src/lib/plugins/updater_plugin.h"

namespace parlen {

struct PluginServices {
  std::function<void(int exit_code)> exit;
  std::function<void()> restart;
  std::shared_ptr<UpdaterPlugin> updater;  // none: every update call answers that no endpoint is set
};

class PluginHost {
 public:
  PluginHost(EventListeners& listeners, PluginServices services)
      : listeners_(listeners), services_(std::move(services)) {}

  // Answers the call: with the command's reply, or "plugin {} not found" / "Command {} not found".
  void handle(Invoke invoke) const;

 private:
  EventListeners& listeners_;
  PluginServices services_;
};

// A locale of the environment as a BCP-47 tag: "zh_TW.UTF-8" gives "zh-TW"; "C", "POSIX"
// and nothing give none.
std::optional<std::string> bcp47_locale(std::string_view posix_locale);
// The locale the system runs in (LC_ALL, LC_MESSAGES, LANG, in that order).
std::optional<std::string> system_locale();

// The file itself when it lies inside `folder` once both are resolved (links and ".."
// followed); an error naming the path otherwise.
Result<std::filesystem::path> path_within(const std::filesystem::path& requested,
                                          const std::filesystem::path& folder);

// Whether the opener may hand this address to the system: mail, telephone and web addresses.
bool opener_allows_url(std::string_view url);

}  // namespace parlen
