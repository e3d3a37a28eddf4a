/*
 * Chooses the key chord for a paste from the WM_CLASS of the focused window. For the automatic
 * method it asks the input backend for the window, compares the class and then the instance with a
 * table of terminals, and falls back to Ctrl+V when neither is listed or no window is known. An
 * explicit method passes through without a lookup.
 */
#include "src/clipboard/auto_paste_method.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::clipboard";

// Names are compared whole with a lowercased key, so an entry with a capital letter would not
// match. The array length must equal the number of entries: a larger one would leave blank entries
// that match an empty name.
struct Terminal {
  std::string_view name;  // WM_CLASS instance or class, in lower case
  PasteMethod method;
};

// Terminal emulators by their WM_CLASS. The xterm family binds no Ctrl+Shift+V by default but
// pastes the primary selection on Shift+Insert; the others paste the clipboard on Ctrl+Shift+V.
constexpr std::array<Terminal, 22> kTerminals{{
    {"xterm", PasteMethod::ShiftInsert},
    {"uxterm", PasteMethod::ShiftInsert},
    {"urxvt", PasteMethod::ShiftInsert},
    {"rxvt", PasteMethod::ShiftInsert},
    {"urxvt-unicode", PasteMethod::ShiftInsert},
    {"xfce4-terminal", PasteMethod::CtrlShiftV},
    {"gnome-terminal", PasteMethod::CtrlShiftV},
    {"gnome-terminal-server", PasteMethod::CtrlShiftV},
    {"org.gnome.terminal", PasteMethod::CtrlShiftV},
    {"konsole", PasteMethod::CtrlShiftV},
    {"org.kde.konsole", PasteMethod::CtrlShiftV},
    {"foot", PasteMethod::CtrlShiftV},
    {"footclient", PasteMethod::CtrlShiftV},
    {"alacritty", PasteMethod::CtrlShiftV},
    {"kitty", PasteMethod::CtrlShiftV},
    {"org.wezfurlong.wezterm", PasteMethod::CtrlShiftV},
    {"wezterm", PasteMethod::CtrlShiftV},
    {"tilix", PasteMethod::CtrlShiftV},
    {"com.gexperts.tilix", PasteMethod::CtrlShiftV},
    {"terminator", PasteMethod::CtrlShiftV},
    {"lxterminal", PasteMethod::CtrlShiftV},
    {"mate-terminal", PasteMethod::CtrlShiftV},
}};

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned because std::tolower is undefined for negative values other than
  // EOF, which a plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<PasteMethod> terminal_method(std::string_view name) {
  const std::string key = lower(name);
  for (const Terminal& terminal : kTerminals)
    if (terminal.name == key) return terminal.method;
  return std::nullopt;
}

}  // namespace

PasteMethod paste_method_for_window(const std::optional<platform::input::WindowClass>& window) {
  if (!window) return PasteMethod::CtrlV;
  // The class decides when both names are listed: instance "xterm" with class "kitty" gives
  // Ctrl+Shift+V. A class "XTerm" is lowered first and gives Shift+Insert.
  if (auto method = terminal_method(window->class_name)) return *method;
  if (auto method = terminal_method(window->instance)) return *method;
  return PasteMethod::CtrlV;
}

PasteMethod resolve_paste_method(AppHandle& app, PasteMethod method) {
  if (method != PasteMethod::Auto) return method;
  auto backend = app.try_state<platform::input::InputBackend>();
  std::optional<platform::input::WindowClass> window;
  // The backend may be absent and its query may be unset; either leaves the window empty, which
  // leads to Ctrl+V.
  if (backend && backend->focused_window_class) window = backend->focused_window_class();
  const PasteMethod chosen = paste_method_for_window(window);
  LOG_INFO(kTarget, "Automatic paste method for the focused window ({}): {}",
           window ? window->instance + "/" + window->class_name : std::string("not known in this session"),
           chosen == PasteMethod::ShiftInsert  ? "Shift+Insert"
           : chosen == PasteMethod::CtrlShiftV ? "Ctrl+Shift+V"
                                               : "Ctrl+V");
  return chosen;
}

}  // namespace parlen
