#pragma once
// Which kind of desktop session this process runs in, found once at start: the windowing
// system every window of the process uses, and what its compositor offers to the parts
// that deliver text, show the overlay and watch the keyboard.

#include <optional>
#include <string>
#include <string_view>

namespace parlen::platform::session {

enum class SessionKind { X11, Wayland, Unknown };

struct DesktopSession {
  SessionKind kind = SessionKind::Unknown;
  // The environment the facts were read from (empty when unset).
  std::string wayland_display;   // WAYLAND_DISPLAY
  std::string xdg_session_type;  // XDG_SESSION_TYPE
  std::string x_display;         // DISPLAY (under Wayland: XWayland's)
  std::string current_desktop;   // XDG_CURRENT_DESKTOP
  // Protocols the Wayland compositor announced (all false on X11).
  bool layer_shell = false;       // zwlr_layer_shell_v1: the overlay as a layer surface
  bool virtual_keyboard = false;  // zwp_virtual_keyboard_manager_v1: what wtype types through
  bool data_control = false;      // ext_ or zwlr_data_control_manager_v1: the clipboard without focus
  bool fake_input = false;        // org_kde_kwin_fake_input: KWin's keys for the programs it trusts
  // Why the Wayland compositor could not be asked, when it could not.
  std::string wayland_error;

  // Every window of the process is a Wayland surface (otherwise an X11 window, under
  // XWayland when the session is Wayland).
  bool windows_on_wayland() const {
    return kind == SessionKind::Wayland && (layer_shell || x_display.empty());
  }
  bool on_wayland() const { return kind == SessionKind::Wayland; }
};

// The environment variables the session is told by.
struct SessionEnvironment {
  std::string wayland_display;
  std::string xdg_session_type;
  std::string x_display;
  std::string current_desktop;
};

// What a Wayland compositor announced in its registry.
struct WaylandGlobals {
  bool layer_shell = false;
  bool virtual_keyboard = false;
  bool data_control = false;
  bool fake_input = false;
};

// A Wayland session when a compositor answered (`globals`), else X11 when DISPLAY names a
// server, else no desktop at all. `wayland_error` says why no compositor answered, if one
// was asked.
DesktopSession classify_session(SessionEnvironment environment, const std::optional<WaylandGlobals>& globals,
                                std::string wayland_error);

// The environment tells of a Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE
// "wayland"), whether or not a compositor answers. X key grabs and the X input the own hook
// watches reach only XWayland's windows there, so shortcuts go through the portal on this alone.
bool environment_tells_wayland(std::string_view wayland_display, std::string_view xdg_session_type);

// "wayland", "x11" or "unknown".
std::string session_kind_name(SessionKind kind);
// One line for the log and the Debug section, e.g. "Wayland (WAYLAND_DISPLAY=wayland-1,
// XDG_SESSION_TYPE=wayland, DISPLAY unset); windows: Wayland; compositor offers: layer shell,
// virtual keyboard, data control".
std::string describe_session(const DesktopSession& session);

}  // namespace parlen::platform::session
