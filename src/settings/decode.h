#pragma once
// Reading the stored settings value into a record. Lenient about the shape (unknown
// keys are skipped, missing keys take their missing-field values), strict about every
// value: the first member (in key order) that cannot be read fails the whole record
// with one error text. The decoder logs nothing.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/settings/enum_names.h"
#include "src/settings/json_text.h"
#include "src/settings/settings_types.h"

namespace parlen {

// An object is read by key, an array by position (declaration order, at most 62
// elements); any other value fails with an invalid type expecting "struct AppSettings".
Result<AppSettings> settings_from_json_value(const nlohmann::json& value);

// The value every field takes when its key is missing: the default record with an
// empty binding map.
AppSettings missing_field_settings();

// The enum rule: a string naming the value, or an object with exactly one member whose
// key names it and whose value is null. Command arguments of enum type use it too.
template <SettingsEnum E>
Result<E> deserialize_enum_value(const nlohmann::json& value) {
  std::string name;
  const nlohmann::json* content = nullptr;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) return make_error(json_text::invalid_value_text("map", "map with a single key"));
    name = value.begin().key();
    content = &value.begin().value();
  } else {
    return make_error(json_text::invalid_type(value, "string or map"));
  }
  auto parsed = parse_enum_name<E>(name);
  if (!parsed) return parsed;
  if (content != nullptr && !content->is_null()) return make_error(json_text::invalid_type(*content, "unit"));
  return parsed;
}

// A level name in any letter case, or the integers 1 (trace) to 5 (error).
Result<LogLevel> deserialize_log_level(const nlohmann::json& value);
// Null and numbers read as absent, a string as itself; anything else fails.
Result<std::optional<std::string>> deserialize_transcribe_gpu_device(const nlohmann::json& value);
Result<std::vector<std::string>> deserialize_string_list(const nlohmann::json& value);

}  // namespace parlen
