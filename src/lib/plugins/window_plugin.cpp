#include "src/lib/plugins/window_plugin.h"

#include <fmt/format.h>

#include <algorithm>

#include <functional>
#include <map>

#include "src/lib/invoke/command_args.h"
#include "src/lib/invoke/dispatch.h"

namespace parlen {

namespace {

using nlohmann::ordered_json;
using platform::shell::Monitor;
using platform::shell::WindowState;

#define WINDOW_ARG(var, expr) \
  auto var = (expr);          \
  if (!var) return std::move(var).take_error();

ordered_json size_json(double width, double height) {
  return ordered_json{{"width", width}, {"height", height}};
}

ordered_json position_json(double x, double y) {
  return ordered_json{{"x", x}, {"y", y}};
}

// The window a command is about: the one its `label` names, else the caller's own.
Result<platform::shell::Window*> target_window(const Invoke& invoke, platform::shell::Shell& shell) {
  auto label = command_arg_optional_text(invoke.command, "label", invoke.body);
  if (!label) return std::move(label).take_error();
  const std::string name = label->value_or(invoke.window_label);
  platform::shell::Window* window = shell.window(name);
  if (!window) return make_error(fmt::format("window not found: {}", name));
  return window;
}

using StateField = std::function<ordered_json(const WindowState&)>;

// The queries that read one field of the window's state.
const std::map<std::string_view, StateField>& state_queries() {
  static const std::map<std::string_view, StateField> queries = {
      {"title", [](const WindowState& s) { return ordered_json(s.title); }},
      {"scale_factor", [](const WindowState& s) { return ordered_json(s.scale_factor); }},
      {"inner_position",
       [](const WindowState& s) { return position_json(s.inner_position.x, s.inner_position.y); }},
      {"outer_position",
       [](const WindowState& s) { return position_json(s.outer_position.x, s.outer_position.y); }},
      {"inner_size", [](const WindowState& s) { return size_json(s.inner_size.width, s.inner_size.height); }},
      {"outer_size", [](const WindowState& s) { return size_json(s.outer_size.width, s.outer_size.height); }},
      {"is_fullscreen", [](const WindowState& s) { return ordered_json(s.fullscreen); }},
      {"is_minimized", [](const WindowState& s) { return ordered_json(s.minimized); }},
      {"is_maximized", [](const WindowState& s) { return ordered_json(s.maximized); }},
      {"is_focused", [](const WindowState& s) { return ordered_json(s.focused); }},
      {"is_decorated", [](const WindowState& s) { return ordered_json(s.decorated); }},
      {"is_resizable", [](const WindowState& s) { return ordered_json(s.resizable); }},
      {"is_maximizable", [](const WindowState& s) { return ordered_json(s.resizable); }},
      {"is_minimizable", [](const WindowState&) { return ordered_json(true); }},
      {"is_closable", [](const WindowState&) { return ordered_json(true); }},
      {"is_visible", [](const WindowState& s) { return ordered_json(s.visible); }},
      {"is_enabled", [](const WindowState&) { return ordered_json(true); }},
      {"is_always_on_top", [](const WindowState& s) { return ordered_json(s.always_on_top); }},
      {"theme", [](const WindowState& s) { return ordered_json(s.dark ? "dark" : "light"); }},
  };
  return queries;
}

// The monitor holding most of the window, else the one under its top left corner, else the primary.
std::optional<Monitor> monitor_of(const WindowState& state, const std::vector<Monitor>& monitors) {
  std::optional<Monitor> best;
  double best_area = 0;
  for (const Monitor& monitor : monitors) {
    const double left = std::max<double>(monitor.x, state.outer_position.x);
    const double top = std::max<double>(monitor.y, state.outer_position.y);
    const double right =
        std::min<double>(monitor.x + monitor.width, state.outer_position.x + state.outer_size.width);
    const double bottom =
        std::min<double>(monitor.y + monitor.height, state.outer_position.y + state.outer_size.height);
    const double area = std::max(0.0, right - left) * std::max(0.0, bottom - top);
    if (area > best_area) best = monitor, best_area = area;
  }
  if (best) return best;
  if (auto at = monitor_at(monitors, state.outer_position.x, state.outer_position.y)) return at;
  for (const Monitor& monitor : monitors)
    if (monitor.primary) return monitor;
  return std::nullopt;
}

ordered_json optional_monitor(const std::optional<Monitor>& monitor) {
  return monitor ? monitor_json(*monitor) : ordered_json(nullptr);
}

}  // namespace

ordered_json monitor_json(const Monitor& monitor) {
  return ordered_json{
      {"name", monitor.name.empty() ? ordered_json(nullptr) : ordered_json(monitor.name)},
      {"size", size_json(monitor.width, monitor.height)},
      {"position", position_json(monitor.x, monitor.y)},
      {"workArea",
       {{"position", position_json(monitor.work_x, monitor.work_y)},
        {"size", size_json(monitor.work_width, monitor.work_height)}}},
      {"scaleFactor", monitor.scale},
  };
}

std::optional<Monitor> monitor_at(const std::vector<Monitor>& monitors, double x, double y) {
  for (const Monitor& monitor : monitors)
    if (x >= monitor.x && x < monitor.x + monitor.width && y >= monitor.y && y < monitor.y + monitor.height)
      return monitor;
  return std::nullopt;
}

PluginReply handle_window_command(const Invoke& invoke, std::string_view command,
                                  platform::shell::Shell* shell) {
  const std::string_view name = invoke.command;
  if (command == "activity_name" || command == "scene_identifier")
    return make_error(fmt::format("{} is not available on Linux", command));
  static const std::string_view kShellCommands[] = {
      "get_all_windows", "available_monitors", "primary_monitor",         "monitor_from_point",
      "cursor_position", "current_monitor",    "internal_toggle_maximize"};
  const bool known =
      state_queries().contains(command) ||
      std::find(std::begin(kShellCommands), std::end(kShellCommands), command) != std::end(kShellCommands);
  if (!known) return make_error(command_not_found_text(command));
  if (!shell) return make_error("windows need the desktop shell");

  if (command == "get_all_windows") return ordered_json(shell->window_labels());
  const std::vector<Monitor> monitors = shell->monitors();
  if (command == "available_monitors") {
    ordered_json list = ordered_json::array();
    for (const Monitor& monitor : monitors) list.push_back(monitor_json(monitor));
    return list;
  }
  if (command == "primary_monitor") {
    for (const Monitor& monitor : monitors)
      if (monitor.primary) return monitor_json(monitor);
    return ordered_json(nullptr);
  }
  if (command == "monitor_from_point") {
    WINDOW_ARG(x, command_arg_f64(name, "x", invoke.body));
    WINDOW_ARG(y, command_arg_f64(name, "y", invoke.body));
    return optional_monitor(monitor_at(monitors, *x, *y));
  }
  if (command == "cursor_position") {
    auto at = shell->cursor_position();
    if (!at) return make_error("the pointer position cannot be read");
    return position_json(at->x, at->y);
  }

  WINDOW_ARG(window, target_window(invoke, *shell));
  if (command == "internal_toggle_maximize") {
    if (auto toggled = (*window)->toggle_maximize(); !toggled) return std::move(toggled).take_error();
    return ordered_json(nullptr);
  }
  const WindowState state = (*window)->state();
  if (command == "current_monitor") return optional_monitor(monitor_of(state, monitors));
  return state_queries().at(command)(state);
}

}  // namespace parlen
