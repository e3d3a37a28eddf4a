#pragma once
// Environment switches of the speech library (TRANSCRIBE_*). A string switch counts only
// when set and non-empty; a flag is on when set, non-empty and not beginning with '0'.

namespace transcribe {

// The variable's value, or nullptr when unset or empty.
const char* env_str(const char* name);

// True when the variable is set, non-empty and does not begin with the character '0'.
bool env_flag(const char* name);

// True when `on_name` is set (env_flag); otherwise `fallback` unless `off_name` is set.
bool env_switch(const char* on_name, const char* off_name, bool fallback);

// True when the variable is "*" or a substring of `device_name` (test fault switches that
// name a device).
bool env_names_device(const char* name, const char* device_name);

// TRANSCRIBE_NO_FLASH clears both flags, then TRANSCRIBE_FORCE_FLASH sets both (it wins).
void apply_flash_env(bool& first, bool& second);

}  // namespace transcribe
