#pragma once
// Typing through an outside tool (wtype, kwtype, dotool, ydotool, xdotool) instead of our own
// XTest simulator: the user's `typing_tool` choice. Each tool runs with an argument vector
// (dotool reads its commands on standard input) under a time limit, like the paste program.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/settings/settings_types.h"

namespace parlen {

// "auto" first, then each tool found as an executable file on `path` (a PATH value), in
// the order wtype, kwtype, dotool, ydotool, xdotool.
std::vector<std::string> available_typing_tools(const std::string& path);

// Types `text` with `tool` (not Auto) found on `path`. Fails with "Typing tool 'xdotool' failed
// with exit code Some(N)" (None when a signal or the time limit ended it), or says that
// the tool is not on the PATH.
Status type_with_tool(TypingTool tool, const std::string& text, const std::string& path,
                      const std::function<void(std::chrono::milliseconds)>& wait);

// What a tool needs of the session to reach the focused application.
struct TypingSessionFacts {
  bool wayland = false;           // otherwise X11
  bool virtual_keyboard = false;  // the compositor offers the virtual-keyboard protocol (wtype)
  bool kde = false;               // KDE Plasma's fake input (kwtype)
  bool uinput = false;            // /dev/uinput is writable (dotool, ydotool without its daemon)
  bool ydotoold = false;          // ydotoold's socket is there
  bool x_server = false;          // an X server is reachable: the X11 session's, or XWayland's
};

// What the Typing Tool setting offers: "auto" first, then each tool found on `path` that can
// reach the focused application in this session, in the order wtype, kwtype, dotool, ydotool,
// xdotool (xdotool only where an X server is reachable, and then only for its windows).
std::vector<std::string> offered_typing_tools(const TypingSessionFacts& facts, const std::string& path);

// "auto": the first tool on `path` that works in this session, in the order wtype, kwtype,
// dotool, ydotool, xdotool; none when no tool does (xdotool reaches only X11 windows, so it
// never counts under Wayland). `for_keys`: a tool for key chords, which kwtype cannot send.
std::optional<TypingTool> pick_typing_tool(const TypingSessionFacts& facts, const std::string& path,
                                           bool for_keys = false);

// One key of a chord for a tool: the modifiers and keys the chords use, by name.
enum class ToolKey { Control, Shift, Alt, Super, Return, Insert, V };
enum class ToolKeyAction { Press, Release, Click };
struct ToolKeyStep {
  ToolKey key;
  ToolKeyAction action;
};

// Sends a whole chord (modifiers pressed, a key clicked, the modifiers released) in one run
// of `tool`: the keys of one run belong to one virtual keyboard, whose held modifiers its
// end would drop. kwtype types text only and refuses.
Status send_keys_with_tool(TypingTool tool, const std::vector<ToolKeyStep>& steps, const std::string& path,
                           const std::function<void(std::chrono::milliseconds)>& wait);

}  // namespace parlen
