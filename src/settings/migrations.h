#pragma once
// The repairs a settings load makes: salvage of a stored value that cannot be read as a
// whole, the one-time migrations of older records, the default bindings that are
// missing, and the provider list kept in line with the built-in providers.
// Pure functions of their input apart from log lines.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "src/settings/settings_types.h"

namespace parlen {

struct RepairedSettings {
  AppSettings settings;
  bool changed = false;  // the stored value must be replaced by this record
  // The stored value could not be read whole, so the record drops stored values (the
  // fields named here, or all of them when the value was no object).
  bool salvaged = false;
  std::vector<std::string> reset_fields;
};

// Everything a load does between getting the stored value (null when there is none)
// and returning the record.
RepairedSettings repair_stored_settings(const nlohmann::json* stored);

// Rebuilds a record from a stored object member by member: each member that cannot be
// read keeps the default of its field. Falls back to the defaults when even that fails
// or when the value is not an object. The names of the members it dropped are added to
// `reset_fields` when given.
AppSettings salvage_settings(const nlohmann::json& stored, std::vector<std::string>* reset_fields = nullptr);

// The migrations, judged by the keys of the stored value (a record always has every
// field). Returns whether any step applied.
bool apply_settings_migrations(AppSettings& settings, const nlohmann::json& stored, bool first_read_failed);

// Adds missing built-in providers, key and model entries and updates the structured-output
// flag of present ones; never removes anything. Returns whether it changed the record.
bool sync_default_post_process_providers(AppSettings& settings);

}  // namespace parlen
