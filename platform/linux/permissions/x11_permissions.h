#pragma once
// Permissions on an X11 session: what the display offers.

#include <memory>
#include <string>

#include "platform/permissions/permissions.h"

namespace parlen::platform::permissions {

std::shared_ptr<Permissions> create_x11_permissions(std::string display_name = {});

}  // namespace parlen::platform::permissions
