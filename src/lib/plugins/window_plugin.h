#pragma once
// `plugin:window|…`: what a page may ask about the application's windows and the monitors:
// sizes and positions (device pixels), states, title, theme, the pointer, and the one
// change the table grants, the maximize toggle. Moving, resizing, showing and hiding are
// not offered to pages.

#include <string_view>

#include "platform/shell/shell.h"
#include "src/lib/invoke/invoke.h"
#include "src/lib/plugins/plugin_resources.h"

namespace parlen {

// The page's monitor record: {name, size, position, workArea {position, size}, scaleFactor}.
nlohmann::ordered_json monitor_json(const platform::shell::Monitor& monitor);
// The monitor holding the point (device pixels), or none.
std::optional<platform::shell::Monitor> monitor_at(const std::vector<platform::shell::Monitor>& monitors,
                                                   double x, double y);

// Answers one window command; runs on the main thread.
PluginReply handle_window_command(const Invoke& invoke, std::string_view command,
                                  platform::shell::Shell* shell);

}  // namespace parlen
