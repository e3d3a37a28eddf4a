/*
 * Turns facts gathered elsewhere into a DesktopSession and into text; nothing here reads the
 * environment or talks to a compositor. classify_session settles the kind, and describe_session
 * prints the result with the variables behind it. environment_tells_wayland judges the variables
 * alone, so it can say yes for a session classified as X11.
 */
#include "platform/session/desktop_session.h"

#include <utility>
#include <vector>

namespace parlen::platform::session {
namespace {

// A variable set to the empty string reads as unset too.
std::string variable(const char* name, const std::string& value) {
  return value.empty() ? std::string(name) + " unset" : std::string(name) + "=" + value;
}

}  // namespace

bool environment_tells_wayland(std::string_view wayland_display, std::string_view xdg_session_type) {
  return !wayland_display.empty() || xdg_session_type == "wayland";
}

std::string session_kind_name(SessionKind kind) {
  switch (kind) {
    case SessionKind::X11:
      return "x11";
    case SessionKind::Wayland:
      return "wayland";
    case SessionKind::Unknown:
      break;
  }
  return "unknown";
}

DesktopSession classify_session(SessionEnvironment environment, const std::optional<WaylandGlobals>& globals,
                                std::string wayland_error) {
  DesktopSession session;
  session.wayland_display = std::move(environment.wayland_display);
  session.xdg_session_type = std::move(environment.xdg_session_type);
  session.x_display = std::move(environment.x_display);
  session.current_desktop = std::move(environment.current_desktop);
  // The compositor's answer goes before DISPLAY, since XWayland sets DISPLAY in a Wayland session
  // as well. With WAYLAND_DISPLAY=wayland-0 and DISPLAY=:0 but no globals, the kind is X11 and the
  // protocol flags stay false.
  if (globals) {
    session.kind = SessionKind::Wayland;
    session.layer_shell = globals->layer_shell;
    session.virtual_keyboard = globals->virtual_keyboard;
    session.data_control = globals->data_control;
    session.fake_input = globals->fake_input;
  } else if (!session.x_display.empty()) {
    session.kind = SessionKind::X11;
  }
  session.wayland_error = std::move(wayland_error);
  return session;
}

std::string describe_session(const DesktopSession& session) {
  std::string line = session.kind == SessionKind::Wayland ? "Wayland"
                     : session.kind == SessionKind::X11   ? "X11"
                                                          : "no desktop";
  line += " (" + variable("WAYLAND_DISPLAY", session.wayland_display) + ", " +
          variable("XDG_SESSION_TYPE", session.xdg_session_type) + ", " +
          variable("DISPLAY", session.x_display) + ")";
  if (session.kind == SessionKind::Wayland) {
    // With DISPLAY=:0 and no layer shell this says X11 through XWayland; with a layer shell, or
    // without DISPLAY, it says Wayland.
    line += session.windows_on_wayland() ? "; windows: Wayland" : "; windows: X11 through XWayland";
    std::vector<std::string> offered;
    if (session.layer_shell) offered.emplace_back("layer shell");
    if (session.virtual_keyboard) offered.emplace_back("virtual keyboard");
    if (session.data_control) offered.emplace_back("data control");
    if (session.fake_input) offered.emplace_back("KWin fake input");
    line += "; compositor offers: ";
    if (offered.empty()) line += "none of layer shell, virtual keyboard, data control";
    for (size_t i = 0; i < offered.size(); ++i) line += (i ? ", " : "") + offered[i];
  }
  // Added for any kind, so an X11 or "no desktop" line also tells why no compositor answered.
  if (!session.wayland_error.empty()) line += "; " + session.wayland_error;
  return line;
}

}  // namespace parlen::platform::session
