#pragma once
// Turns a page's message into a command call: checks the caller against the permission
// table, hands plugin commands to the shell's plugins and application commands to the invoke
// dispatch, and sends every answer back to the calling page through the main thread, in order.

#include <memory>

#include "platform/shell/shell.h"
#include "src/lib/context/permissions.h"
#include "src/lib/invoke/dispatch.h"
#include "src/lib/plugins/plugin_commands.h"

namespace parlen {

class DesktopAppHandle;

class PageBridge {
 public:
  PageBridge(std::shared_ptr<DesktopAppHandle> app, std::shared_ptr<const InvokeDispatch> dispatch,
             ResolvedPermissions permissions, PluginServices services);

  // Main thread. A message that is not a call ({"id", "cmd", "args"}) is logged and dropped.
  void on_page_message(const platform::shell::PageMessage& message);

 private:
  std::shared_ptr<DesktopAppHandle> app_;
  std::shared_ptr<const InvokeDispatch> dispatch_;
  ResolvedPermissions permissions_;
  PluginHost plugins_;
};

}  // namespace parlen
