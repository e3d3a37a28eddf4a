#pragma once
// Starting the application when the user logs in.

#include "base/result.h"

namespace parlen::platform::autostart {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

}  // namespace parlen::platform::autostart
