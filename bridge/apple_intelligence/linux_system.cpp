// Linux has no on-device language model: the bridge answers exactly as on a macOS release
// older than the first one that ships it, without touching anything else.
#include "bridge/apple_intelligence/bridge_core.h"

namespace parlen::bridge {

const OnDeviceSystem& current_system() {
  static const OnDeviceSystem system{
      [] { return false; },
      [] { return false; },
      [](const std::string&, const std::string&) {
        return GenerationOutcome{std::nullopt, {}};
      },
      [](const std::string&, const std::string&) {
        return GenerationOutcome{std::nullopt, {}};
      },
  };
  return system;
}

}  // namespace parlen::bridge
