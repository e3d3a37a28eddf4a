/*
 * Reads the attribute files of each supply in turn and stops at the first internal battery.
 */
#include "platform/power/power_supply.h"

#include <fstream>
#include <string>

namespace parlen::platform::power {

namespace {

// Empty when the file cannot be read, so a battery without a scope file counts as internal.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool has_internal_battery(const std::filesystem::path& power_supply_dir) {
  // Given an error code, a folder that cannot be opened makes an empty loop instead of throwing.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(power_supply_dir, error)) {
    if (first_line(entry.path() / "type") != "Battery") continue;
    if (first_line(entry.path() / "scope") == "Device") continue;
    return true;
  }
  return false;
}

}  // namespace parlen::platform::power
