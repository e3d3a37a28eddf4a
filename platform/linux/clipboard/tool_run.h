#pragma once
// Runs a clipboard program of the wl-clipboard family with an argument vector: `input` on
// its standard input, its standard output collected when asked (otherwise discarded), ended
// when it outlives `limit`. Its
// standard error is discarded, and nothing of ours stays open in a child it leaves behind
// (wl-copy serves the clipboard from a child of its own after it exits).

#include <chrono>
#include <string>
#include <vector>

namespace parlen::platform::clipboard {

struct ToolOutcome {
  bool started = false;
  int exit_status = -1;  // -1: a signal or the time limit ended it
  std::string output;
};

ToolOutcome run_clipboard_tool(const std::vector<std::string>& argv, const std::string& input,
                               std::chrono::milliseconds limit, bool collect_output);

}  // namespace parlen::platform::clipboard
