#pragma once
// `plugin:global-shortcut|…`: system-wide key combinations a page registers through the
// shell's global-shortcut service. Presses and releases reach the page that registered them
// as the event it named (`onEvent`), with {shortcut, id, state: "Pressed" | "Released"}.
// A page can release only what pages registered: the dictation bindings the application
// holds in the same service stay untouched.
//
// Threads: calls arrive on the main thread; the lock guards the table of page registrations.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "src/lib/invoke/invoke.h"
#include "src/lib/plugins/plugin_resources.h"

namespace parlen {

class ShortcutPlugin {
 public:
  PluginReply handle(const Invoke& invoke, std::string_view command);

 private:
  std::mutex mutex_;
  std::map<uint32_t, std::string> registered_;  // service id -> the text the page registered
};

}  // namespace parlen
