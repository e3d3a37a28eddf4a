#pragma once
// Notifications through the session's notification server (org.freedesktop.Notifications on
// the session bus, called with GIO's D-Bus client). A server the bus can start on demand is
// started.

#include <memory>
#include <string>

#include "platform/notifications/notifier.h"

namespace parlen::platform::notifications {

// `icon`: an icon name of the theme or an absolute path of an image; may be empty.
std::unique_ptr<Notifier> create_freedesktop_notifier(std::string application_name, std::string icon);

}  // namespace parlen::platform::notifications
