#pragma once
// Typing through an outside tool (wtype, kwtype, dotool, ydotool, xdotool) instead of our own
// XTest simulator: the user's `typing_tool` choice. Each tool runs with an argument vector
// (dotool reads its commands on standard input) under a time limit, like the paste program.

#include <chrono>
#include <functional>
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

}  // namespace parlen
