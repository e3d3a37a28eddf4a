#include "platform/linux/keys/wayland_session.h"

#include <cstdlib>
#include <string_view>

namespace parlen::platform::keys {

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display && *display) return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::string_view(type) == "wayland";
}

}  // namespace parlen::platform::keys
