#include "src/clipboard/typing_tools.h"

#include <unistd.h>

#include <filesystem>

#include "src/clipboard/external_program.h"
#include "src/settings/enum_names.h"

namespace parlen {
namespace {

constexpr TypingTool kTools[] = {TypingTool::Wtype, TypingTool::Kwtype, TypingTool::Dotool,
                                 TypingTool::Ydotool, TypingTool::Xdotool};

// Tools type at their own pace (xdotool waits 12 ms per character): the limit grows with
// the text, so only a tool that hangs is ended.
std::chrono::milliseconds time_limit_for(const std::string& text) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(kExternalProgramTimeLimit) +
         std::chrono::milliseconds(50) * static_cast<int64_t>(text.size());
}

std::string find_on_path(std::string_view name, const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    if (!folder.empty()) {
      std::string candidate = folder + "/" + std::string(name);
      std::error_code error;
      if (std::filesystem::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

// dotool's commands: a "type" line per line of text, Enter between them.
std::string dotool_script(const std::string& text) {
  std::string script;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) script += "type " + line + "\n";
    if (end == std::string::npos) break;
    script += "key enter\n";
    start = end + 1;
  }
  return script;
}

}  // namespace

std::vector<std::string> available_typing_tools(const std::string& path) {
  std::vector<std::string> tools{"auto"};
  for (TypingTool tool : kTools)
    if (!find_on_path(stored_name(tool), path).empty()) tools.emplace_back(stored_name(tool));
  return tools;
}

Status type_with_tool(TypingTool tool, const std::string& text, const std::string& path,
                      const std::function<void(std::chrono::milliseconds)>& wait) {
  const std::string name(stored_name(tool));
  const std::string program = find_on_path(name, path);
  if (program.empty()) return make_error("Typing tool '" + name + "' was not found on the PATH");
  ProgramRun run;
  run.path = program;
  run.label = "Typing tool '" + name + "'";
  switch (tool) {
    case TypingTool::Wtype:
      run.arguments = {"--", text};
      break;
    case TypingTool::Kwtype:
      run.arguments = {text};
      break;
    case TypingTool::Dotool:
      run.input = dotool_script(text);
      break;
    case TypingTool::Ydotool:
    case TypingTool::Xdotool:
      run.arguments = {"type", "--", text};
      break;
    case TypingTool::Auto:
      return make_error("no typing tool chosen");
  }
  return run_program(run, wait, time_limit_for(text));
}

}  // namespace parlen
