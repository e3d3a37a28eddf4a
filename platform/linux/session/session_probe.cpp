/*
 * Reads the session's environment variables and, if they point to Wayland, lists the compositor's
 * globals over a temporary connection. classify_session() receives the outcome in every case:
 * globals if the compositor answered, otherwise nullopt, with an error text when asking failed.
 */
#include "platform/linux/session/session_probe.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace parlen::platform::session {
namespace {

// An unset variable and an empty one both come back as "".
std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Runs during the roundtrip, once per announced global. Flags are only ever raised, so the order
// of announcements does not matter, and nothing is bound.
void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  auto* globals = static_cast<WaylandGlobals*>(data);
  if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) globals->layer_shell = true;
  if (std::strcmp(interface, "zwp_virtual_keyboard_manager_v1") == 0) globals->virtual_keyboard = true;
  // Either protocol name is enough.
  if (std::strcmp(interface, "zwlr_data_control_manager_v1") == 0 ||
      std::strcmp(interface, "ext_data_control_manager_v1") == 0)
    globals->data_control = true;
  if (std::strcmp(interface, "org_kde_kwin_fake_input") == 0) globals->fake_input = true;
}

// Has to exist although it does nothing: libwayland aborts when an event arrives for a null
// listener entry.
void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistryListener{&on_global, &on_global_remove};

struct DisplayCloser {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

}  // namespace

DesktopSession detect_desktop_session() {
  SessionEnvironment environment{environment_value("WAYLAND_DISPLAY"), environment_value("XDG_SESSION_TYPE"),
                                 environment_value("DISPLAY"), environment_value("XDG_CURRENT_DESKTOP")};
  // A Wayland session without WAYLAND_DISPLAY still has its compositor on the default socket.
  if (!environment_tells_wayland(environment.wayland_display, environment.xdg_session_type))
    return classify_session(std::move(environment), std::nullopt, {});

  std::unique_ptr<wl_display, DisplayCloser> display(wl_display_connect(nullptr));
  if (!display) {
    // Copied out before environment is moved into the call below. With WAYLAND_DISPLAY empty the
    // message names "wayland-0".
    const std::string socket =
        environment.wayland_display.empty() ? "wayland-0" : environment.wayland_display;
    return classify_session(
        std::move(environment), std::nullopt,
        "the Wayland compositor at " + socket + " did not answer: " + std::strerror(errno));
  }
  WaylandGlobals globals;
  wl_registry* registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  // The listener must be attached before this. The roundtrip returns once the compositor has
  // handled the registry request, by which time its current globals have reached on_global; a
  // negative count means the connection failed.
  const bool answered = wl_display_roundtrip(display.get()) >= 0;
  // Must go before the display, which the unique_ptr disconnects on return.
  wl_registry_destroy(registry);
  if (!answered)
    return classify_session(
        std::move(environment), std::nullopt,
        "the Wayland compositor did not list its globals: " + std::string(std::strerror(errno)));
  // Globals with every flag false still mean that the compositor answered, unlike nullopt.
  return classify_session(std::move(environment), globals, {});
}

}  // namespace parlen::platform::session
