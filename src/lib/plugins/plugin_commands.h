#pragma once
// The shell's own commands the pages call as "plugin:<plugin>|<command>": the event bridge,
// logging, application and system information, file reading within the recordings folder,
// opening addresses, process exit and restart, resource release, the updater, key-value
// stores, window and monitor queries, pop-up menus, well-known folders and global shortcuts.
// Calls reach here only after the permission check let them through.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/lib/bridge/event_listeners.h"
#include "src/lib/invoke/invoke.h"
#include "src/lib/plugins/menu_plugin.h"
#include "src/lib/plugins/path_plugin.h"
#include "src/lib/plugins/plugin_resources.h"
#include "src/lib/plugins/shortcut_plugin.h"
#include "src/lib/plugins/store_plugin.h"
#include "src/lib/plugins/updater_plugin.h"

namespace parlen {

struct PluginServices {
  std::function<void(int exit_code)> exit;
  std::function<void()> restart;
  std::shared_ptr<UpdaterPlugin> updater;         // none: every update call answers that no endpoint is set
  EnvReader environment = process_environment();  // where the well-known folders are looked up
};

class PluginHost {
 public:
  PluginHost(EventListeners& listeners, PluginServices services)
      : listeners_(listeners),
        services_(std::move(services)),
        resources_(std::make_shared<PluginResources>()),
        stores_(std::make_shared<StorePlugin>(*resources_)),
        menus_(std::make_shared<MenuPlugin>(*resources_)),
        shortcuts_(std::make_shared<ShortcutPlugin>()) {}

  // Answers the call: with the command's reply, or "plugin {} not found" / "Command {} not found".
  void handle(Invoke invoke) const;

 private:
  EventListeners& listeners_;
  PluginServices services_;
  // Shared by the plugins that hand out resource ids; the plugins are held by pointer so the
  // host's calls stay const while the plugins keep their tables.
  std::shared_ptr<PluginResources> resources_;
  std::shared_ptr<StorePlugin> stores_;
  std::shared_ptr<MenuPlugin> menus_;
  std::shared_ptr<ShortcutPlugin> shortcuts_;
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
