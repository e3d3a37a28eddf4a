#pragma once
// `plugin:menu|…`: native pop-up menus the pages build item by item. Menus and items are
// resources the page holds by id; `popup` shows a menu over a window, and the chosen item is
// announced to that window as the event the item (or the popup call) named with `onEvent`,
// payload {id}. Check items flip their state when chosen. Linux has no application menu bar,
// so the calls that install one are refused.
//
// Threads: calls and choices run on the main thread; the lock guards the menu tree.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"
#include "src/lib/invoke/invoke.h"
#include "src/lib/plugins/plugin_resources.h"

namespace parlen {

class MenuPlugin {
 public:
  explicit MenuPlugin(PluginResources& resources) : resources_(resources) {}
  PluginReply handle(const Invoke& invoke, std::string_view command, platform::shell::Shell* shell);

  struct Node;

 private:
  Result<std::shared_ptr<Node>> node_of(const Invoke& invoke, std::string_view rid_key,
                                        std::string_view kind_key);
  Result<std::vector<std::pair<uint64_t, std::shared_ptr<Node>>>> items_of(const Invoke& invoke);
  PluginReply create(const Invoke& invoke);
  PluginReply popup(const Invoke& invoke, const std::shared_ptr<Node>& menu, platform::shell::Shell* shell);

  PluginResources& resources_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  uint64_t next_id_ = 1;
};

}  // namespace parlen
