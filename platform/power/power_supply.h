#pragma once
// Whether the machine runs on an internal battery, as the kernel's power-supply class lists
// it: a supply of type "Battery" that does not power a peripheral (scope "Device", such as
// a wireless mouse).

#include <filesystem>

namespace parlen::platform::power {

bool has_internal_battery(const std::filesystem::path& power_supply_dir = "/sys/class/power_supply");

}  // namespace parlen::platform::power
