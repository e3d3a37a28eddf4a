#include "platform/linux/shell/window_activation.h"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include <cstring>
#include <string>

#include "xdg-activation-v1-client-protocol.h"

namespace parlen::platform::shell {
namespace {

// Proxies made on a queue of their own: waiting for their events dispatches none of GDK's.
class PrivateQueue {
 public:
  explicit PrivateQueue(wl_display* display) : display_(display), queue_(wl_display_create_queue(display)) {}
  ~PrivateQueue() { wl_event_queue_destroy(queue_); }
  PrivateQueue(const PrivateQueue&) = delete;
  PrivateQueue& operator=(const PrivateQueue&) = delete;

  template <class Proxy>
  Proxy* wrap(Proxy* proxy) {
    auto* wrapper = static_cast<Proxy*>(wl_proxy_create_wrapper(proxy));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue_);
    return wrapper;
  }
  static void unwrap(void* wrapper) { wl_proxy_wrapper_destroy(wrapper); }
  bool roundtrip() { return wl_display_roundtrip_queue(display_, queue_) >= 0; }

 private:
  wl_display* display_;
  wl_event_queue* queue_;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
    *static_cast<xdg_activation_v1**>(data) =
        static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener kRegistryListener{&on_global, &on_global_remove};

// The compositor's xdg_activation_v1 on GDK's connection (the surface to activate lives
// there), bound once; null when it offers none.
xdg_activation_v1* activation_global(wl_display* display) {
  static xdg_activation_v1* activation = [display] {
    xdg_activation_v1* found = nullptr;
    PrivateQueue queue(display);
    wl_display* wrapped = queue.wrap(display);
    wl_registry* registry = wl_display_get_registry(wrapped);
    wl_registry_add_listener(registry, &kRegistryListener, &found);
    queue.roundtrip();
    wl_registry_destroy(registry);
    PrivateQueue::unwrap(wrapped);
    // Later requests on it go through GDK's default queue; it has no events.
    if (found) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(found), nullptr);
    return found;
  }();
  return activation;
}

struct TokenState {
  std::string token;
  bool done = false;
};

void on_token_done(void* data, xdg_activation_token_v1*, const char* token) {
  auto* state = static_cast<TokenState*>(data);
  state->token = token ? token : "";
  state->done = true;
}
constexpr xdg_activation_token_v1_listener kTokenListener{&on_token_done};

// A token Parlen asks for itself: no input serial of its own names the request (it comes from
// another process), so a compositor that checks serials may only mark the window instead.
std::string request_token(wl_display* display, xdg_activation_v1* activation) {
  PrivateQueue queue(display);
  xdg_activation_v1* wrapped = queue.wrap(activation);
  xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(wrapped);
  TokenState state;
  xdg_activation_token_v1_add_listener(token, &kTokenListener, &state);
  xdg_activation_token_v1_commit(token);
  // Compositors answer a commit at once; one that does not gets no main thread held for it.
  for (int round = 0; round < 10 && !state.done && queue.roundtrip(); ++round) {
  }
  xdg_activation_token_v1_destroy(token);
  PrivateQueue::unwrap(wrapped);
  return state.token;
}

bool activate_on_wayland(GdkWindow* window) {
  GdkDisplay* display = gdk_window_get_display(window);
  wl_display* connection = gdk_wayland_display_get_wl_display(display);
  wl_surface* surface = gdk_wayland_window_get_wl_surface(window);
  xdg_activation_v1* activation = connection && surface ? activation_global(connection) : nullptr;
  if (!activation) return false;
  const std::string token = request_token(connection, activation);
  if (token.empty()) return false;
  xdg_activation_v1_activate(activation, token.c_str(), surface);
  wl_display_flush(connection);
  return true;
}

}  // namespace

void activate_window(GtkWindow* window) {
  gtk_window_present(window);
  GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
  if (!shown) return;
  if (GDK_IS_X11_WINDOW(shown)) {
    // The request is now: a window manager that prevents focus stealing compares it with the
    // focused window's last input.
    gtk_window_present_with_time(window, gdk_x11_get_server_time(shown));
  } else if (GDK_IS_WAYLAND_WINDOW(shown)) {
    (void)activate_on_wayland(shown);
  }
}

}  // namespace parlen::platform::shell
