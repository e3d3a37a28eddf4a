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

// Each key's name in each tool's own key syntax: wtype takes XKB keysym names (modifiers by
// its own names), ydotool 0.1.8, xdotool and dotool join names with "+".
struct KeyNames {
  ToolKey key;
  bool modifier;
  std::string_view wtype, ydotool, dotool, xdotool;
};
constexpr KeyNames kKeyNames[] = {
    {ToolKey::Control, true, "ctrl", "ctrl", "ctrl", "ctrl"},
    {ToolKey::Shift, true, "shift", "shift", "shift", "shift"},
    {ToolKey::Alt, true, "alt", "alt", "alt", "alt"},
    {ToolKey::Super, true, "logo", "super", "super", "super"},
    {ToolKey::Return, false, "Return", "Return", "enter", "Return"},
    {ToolKey::Insert, false, "Insert", "Insert", "insert", "Insert"},
    {ToolKey::V, false, "v", "v", "v", "v"},
};

const KeyNames& names_of(ToolKey key) {
  for (const KeyNames& names : kKeyNames)
    if (names.key == key) return names;
  return kKeyNames[0];
}

// wtype keeps the sequence as given: modifiers with -M/-m, other keys with -P/-p/-k.
std::vector<std::string> wtype_arguments(const std::vector<ToolKeyStep>& steps) {
  // The compositor takes the tool's keymap with its first key; a short pause first keeps
  // that key from racing the keymap (it was lost otherwise).
  std::vector<std::string> arguments{"-s", "20"};
  for (const ToolKeyStep& step : steps) {
    const KeyNames& names = names_of(step.key);
    const std::string name(names.wtype);
    if (names.modifier) {
      if (step.action != ToolKeyAction::Release) arguments.insert(arguments.end(), {"-M", name});
      if (step.action != ToolKeyAction::Press) arguments.insert(arguments.end(), {"-m", name});
    } else {
      const char* flag = step.action == ToolKeyAction::Press     ? "-P"
                         : step.action == ToolKeyAction::Release ? "-p"
                                                                 : "-k";
      arguments.insert(arguments.end(), {flag, name});
    }
  }
  return arguments;
}

// The other tools take a chord as "mod+mod+key": the steps must be modifiers pressed, one
// key clicked, and the modifiers released.
Result<std::string> combination(const std::vector<ToolKeyStep>& steps, std::string_view KeyNames::*syntax) {
  std::string joined;
  size_t presses = 0;
  size_t at = 0;
  for (; at < steps.size() && steps[at].action == ToolKeyAction::Press; ++at, ++presses)
    joined += std::string(names_of(steps[at].key).*syntax) + "+";
  if (at >= steps.size() || steps[at].action != ToolKeyAction::Click)
    return make_error("the key sequence is not a chord of held keys around one key");
  joined += std::string(names_of(steps[at].key).*syntax);
  size_t releases = 0;
  for (++at; at < steps.size() && steps[at].action == ToolKeyAction::Release; ++at) ++releases;
  if (at != steps.size() || releases != presses)
    return make_error("the key sequence is not a chord of held keys around one key");
  return joined;
}

struct Requirement {
  TypingTool tool;
  bool works;
};

// Whether each tool can send to the focused application in the session, in the order of kTools.
// `xdotool_works` differs by use: Auto sends with it only in an X11 session, where it reaches
// every window; the setting also offers it under XWayland, where it reaches XWayland's windows.
std::vector<Requirement> requirements_of(const TypingSessionFacts& facts, bool for_keys, bool xdotool_works) {
  return {
      {TypingTool::Wtype, facts.wayland && facts.virtual_keyboard},
      {TypingTool::Kwtype, facts.wayland && facts.kde && !for_keys},
      {TypingTool::Dotool, facts.uinput},
      {TypingTool::Ydotool, facts.ydotoold || facts.uinput},
      {TypingTool::Xdotool, xdotool_works},
  };
}

}  // namespace

std::optional<TypingTool> pick_typing_tool(const TypingSessionFacts& facts, const std::string& path,
                                           bool for_keys) {
  for (const Requirement& requirement : requirements_of(facts, for_keys, !facts.wayland))
    if (requirement.works && !find_on_path(stored_name(requirement.tool), path).empty())
      return requirement.tool;
  return std::nullopt;
}

std::vector<std::string> offered_typing_tools(const TypingSessionFacts& facts, const std::string& path) {
  std::vector<std::string> tools{"auto"};
  for (const Requirement& requirement : requirements_of(facts, false, facts.x_server))
    if (requirement.works && !find_on_path(stored_name(requirement.tool), path).empty())
      tools.emplace_back(stored_name(requirement.tool));
  return tools;
}

Status send_keys_with_tool(TypingTool tool, const std::vector<ToolKeyStep>& steps, const std::string& path,
                           const std::function<void(std::chrono::milliseconds)>& wait) {
  const std::string name(stored_name(tool));
  if (tool == TypingTool::Auto) return make_error("no typing tool chosen");
  if (tool == TypingTool::Kwtype)
    return make_error("Typing tool 'kwtype' types text only and cannot send keys");
  const std::string program = find_on_path(name, path);
  if (program.empty()) return make_error("Typing tool '" + name + "' was not found on the PATH");
  ProgramRun run;
  run.path = program;
  run.label = "Typing tool '" + name + "'";
  if (tool == TypingTool::Wtype) {
    run.arguments = wtype_arguments(steps);
  } else {
    auto syntax = tool == TypingTool::Ydotool  ? &KeyNames::ydotool
                  : tool == TypingTool::Dotool ? &KeyNames::dotool
                                               : &KeyNames::xdotool;
    auto chord = combination(steps, syntax);
    if (!chord) return make_error(run.label + " cannot send the keys: " + chord.error());
    if (tool == TypingTool::Dotool) {
      run.input = "key " + *chord + "\n";
    } else {
      run.arguments = {"key", *chord};
    }
  }
  return run_program(run, wait,
                     std::chrono::duration_cast<std::chrono::milliseconds>(kExternalProgramTimeLimit));
}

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
      // No per-key delay: wtype waits for the compositor after each key, and foot and GTK
      // entries took 3,000 characters exact at that pace (docs/desktop.md).
      run.arguments = {"-s", "20", "--", text};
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
