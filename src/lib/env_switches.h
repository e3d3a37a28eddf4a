#pragma once
// Process-wide switches read from the environment at start-up.

#include <string_view>

#include "base/result.h"

namespace parlen {

// PARLEN_METAL_RESIDENCY exactly "1" removes GGML_METAL_NO_RESIDENCY from the environment;
// anything else (unset included) sets it to "1". Only ggml's Metal backend reads it, so on
// Linux it changes nothing, but the environment handed to ggml and to child processes stays
// the same on every system. An error means the environment could not be changed (fatal).
Status apply_metal_residency_switch();

// Whether PARLEN_METAL_RESIDENCY asked for Metal residency sets, as recorded by the switch.
bool metal_residency_requested();

// The updater lock: PARLEN_DISABLE_UPDATER, read on the first call and fixed afterwards.
// Any thread may call it.
bool updater_disabled_by_env();

// The rule behind the lock, for one value of the variable (null: unset). Blank-trimmed and
// ASCII-lower-cased, "", "0", "no", "off" and "false" leave updates on; any other text locks.
bool updater_disabled_by_value(const char* value);

// The main window's page: "/" for every start, "/?bridge-check" when PARLEN_PAGE_BRIDGE_CHECK is
// exactly "1". The desktop tests set it so the page proves the bridge in the log; the check
// writes a setting and a store file, which a user's start must not do.
std::string_view main_page_path();

}  // namespace parlen
