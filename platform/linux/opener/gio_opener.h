#pragma once
// The opener over GIO: the default application for the address's scheme or the file's type.

#include <memory>

#include "platform/opener/opener.h"

namespace parlen::platform::opener {

std::unique_ptr<Opener> create_gio_opener();

}  // namespace parlen::platform::opener
