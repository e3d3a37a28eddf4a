/*
 * Reads environment variables anew on each call, with the switches built on one lookup that treats
 * empty as unset.
 */
#include "speech/core/env.h"

#include <cstdlib>
#include <cstring>

namespace transcribe {

const char* env_str(const char* name) {
  if (name == nullptr) return nullptr;
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

bool env_flag(const char* name) {
  const char* value = env_str(name);
  // Only the first character counts: "0" and "01" are off, while "false" is on.
  return value != nullptr && value[0] != '0';
}

bool env_switch(const char* on_name, const char* off_name, bool fallback) {
  // Tested first, so the on switch wins when both are set.
  if (env_flag(on_name)) return true;
  if (env_flag(off_name)) return false;
  return fallback;
}

bool env_names_device(const char* name, const char* device_name) {
  const char* value = env_str(name);
  if (value == nullptr) return false;
  if (std::strcmp(value, "*") == 0) return true;
  // "*" has already matched, even without a device name; here "CUDA" matches "CUDA0", with case
  // significant.
  return device_name != nullptr && std::strstr(device_name, value) != nullptr;
}

void apply_flash_env(bool& first, bool& second) {
  if (env_flag("TRANSCRIBE_NO_FLASH")) first = second = false;
  if (env_flag("TRANSCRIBE_FORCE_FLASH")) first = second = true;
}

}  // namespace transcribe
