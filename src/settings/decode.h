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
#include "src/settings/unit_variant.h"

namespace parlen {

// An object is read by key, an array by position (declaration order, at most 63
// elements); any other value fails with an invalid type expecting "struct AppSettings".
Result<AppSettings> settings_from_json_value(const nlohmann::json& value);

// The value every field takes when its key is missing: the default record with an
// empty binding map.
AppSettings missing_field_settings();

// The enum rule (unit_variant.h) with the settings' texts; older aliases are accepted.
template <SettingsEnum E>
Result<E> deserialize_enum_value(const nlohmann::json& value) {
  const auto accepted = accepted_names<E>();
  std::vector<std::string_view> names;
  for (const auto& entry : accepted) names.push_back(entry.name);
  const UnitVariantRead read = read_unit_variant(value, names, UnitCheck::AfterName);
  switch (read.outcome) {
    case UnitVariantRead::Outcome::Found:
      return accepted[read.index].value;
    case UnitVariantRead::Outcome::NotStringOrMap:
      return make_error(json_text::invalid_type(value, "string or map"));
    case UnitVariantRead::Outcome::NotOneKey:
      return make_error(json_text::invalid_value_text("map", "map with a single key"));
    case UnitVariantRead::Outcome::NotUnit:
      return make_error(json_text::invalid_type(*read.found, "unit"));
    case UnitVariantRead::Outcome::UnknownName:
      break;
  }
  return make_error(unknown_variant_error(read.name, names));
}

// A level name in any letter case, or the integers 1 (trace) to 5 (error).
Result<LogLevel> deserialize_log_level(const nlohmann::json& value);
// Null and numbers read as absent, a string as itself; anything else fails.
Result<std::optional<std::string>> deserialize_transcribe_gpu_device(const nlohmann::json& value);
Result<std::vector<std::string>> deserialize_string_list(const nlohmann::json& value);

}  // namespace parlen
