/*
 * Turns a parsed JSON value into a settings record, starting from the missing-field values and
 * overwriting the fields the value supplies. The top-level reader walks the record through
 * for_each_field, which hands over a name, a typed field and a rule; read_field then selects a
 * reader from the field's C++ type at compile time. Readers for nested records and maps come from
 * json_form, those for enumerations from the name tables. An error text from a reader travels up
 * unchanged and the partly filled record is dropped.
 */
#include "src/settings/decode.h"

#include <limits>
#include <type_traits>

#include "src/settings/defaults.h"
#include "src/settings/json_form.h"
#include "src/settings/settings_fields.h"

namespace parlen {

namespace {

using nlohmann::json;
using settings_fields::Rule;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// An unsigned integer within `max`. A double is the wrong kind even when it is whole.
Result<uint64_t> read_unsigned(const json& value, uint64_t max, std::string_view type_name) {
  // The library keeps signed and unsigned integers apart, and is_number_integer() is true for
  // both, so the unsigned kind is handled first. Past the signed branch only non-integers remain.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > max) return make_error(json_text::invalid_value(value, type_name));
    return number;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<int64_t>();
    // The sign is tested before the cast: -1 would become 18446744073709551615, which passes when
    // `max` is the uint64_t limit.
    if (number < 0 || static_cast<uint64_t>(number) > max)
      return make_error(json_text::invalid_value(value, type_name));
    return static_cast<uint64_t>(number);
  }
  return make_error(json_text::invalid_type(value, type_name));
}

Result<std::string> read_string(const json& value) {
  if (!value.is_string()) return make_error(json_text::invalid_type(value, "a string"));
  return value.get<std::string>();
}

template <class Float>
Result<Float> read_float(const json& value, std::string_view type_name) {
  // Whole numbers are accepted for a float field, so a stored 1 reads as 1.0. Large integers are
  // rounded to the nearest representable value.
  if (value.is_number_unsigned()) return static_cast<Float>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<Float>(value.get<int64_t>());
  if (value.is_number_float()) return static_cast<Float>(value.get<double>());
  return make_error(json_text::invalid_type(value, type_name));
}

// Reads one field's value into `field`; returns the error text on failure.
template <class T>
Status read_field(const json& value, T& field, Rule rule) {
  // Shared ending of most branches: a failure hands on the error text and leaves `field` as it
  // was, a success moves the value in. An optional field takes the bare value the same way.
  auto assign = [&field](auto result) -> Status {
    if (!result) return std::move(result).take_error();
    field = std::move(result).value();
    return {};
  };
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return make_error(json_text::invalid_type(value, "a boolean"));
    field = value.get<bool>();
    return {};
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    auto number = read_unsigned(value, std::numeric_limits<uint32_t>::max(), "u32");
    if (!number) return std::move(number).take_error();
    // The cast cannot lose bits, since read_unsigned has already refused anything above the
    // uint32_t limit.
    field = static_cast<uint32_t>(number.value());
    return {};
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    // The rule changes just the type name in the error text; the accepted range is the same for
    // both.
    return assign(read_unsigned(value, std::numeric_limits<uint64_t>::max(),
                                rule == Rule::SizeCount ? "usize" : "u64"));
  } else if constexpr (std::is_same_v<T, std::optional<uint16_t>>) {
    if (value.is_null()) {
      field.reset();
      return {};
    }
    auto number = read_unsigned(value, std::numeric_limits<uint16_t>::max(), "u16");
    if (!number) return std::move(number).take_error();
    field = static_cast<uint16_t>(number.value());
    return {};
  } else if constexpr (std::is_same_v<T, float>) {
    return assign(read_float<float>(value, "f32"));
  } else if constexpr (std::is_same_v<T, double>) {
    return assign(read_float<double>(value, "f64"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return assign(read_string(value));
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // Must come before the general optional text, which would refuse the numbers that this reader
    // turns into an absent device.
    if (rule == Rule::GpuDevice) return assign(deserialize_transcribe_gpu_device(value));
    if (value.is_null()) {
      field.reset();
      return {};
    }
    return assign(read_string(value));
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return assign(deserialize_string_list(value));
  } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
    if (value.is_null()) {
      field.reset();
      return {};
    }
    return assign(deserialize_string_list(value));
  } else if constexpr (std::is_same_v<T, LogLevel>) {
    // LogLevel has a name table and so also satisfies SettingsEnum. Placed after that branch, it
    // would lose the integer form and the matching in any letter case.
    return assign(deserialize_log_level(value));
  } else if constexpr (SettingsEnum<T>) {
    return assign(deserialize_enum_value<T>(value));
  } else if constexpr (std::is_same_v<T, std::map<std::string, ShortcutBinding>>) {
    return assign(deserialize_bindings_map(value));
  } else if constexpr (std::is_same_v<T, std::vector<PostProcessProvider>>) {
    return assign(deserialize_post_process_providers(value));
  } else if constexpr (std::is_same_v<T, std::vector<LLMPrompt>>) {
    return assign(deserialize_llm_prompts(value));
  } else if constexpr (std::is_same_v<T, SecretMap>) {
    // A text found in place of the key map may well be a key: it never enters the error,
    // which the load writes to the log.
    if (value.is_string()) return make_error(json_text::invalid_type_text("string \"[REDACTED]\"", "a map"));
    // Other wrong kinds are refused in here. SecretMap is a type of its own, so the pairs are
    // copied over rather than the map moved.
    auto map = deserialize_string_map(value);
    if (!map) return std::move(map).take_error();
    field = SecretMap(map.value().begin(), map.value().end());
    return {};
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return assign(deserialize_string_map(value));
  } else {
    // The condition depends on T, so it fires only when a field type reaches this branch: a new
    // type without a reader stops the build.
    static_assert(sizeof(T) == 0, "no reader for this field type");
  }
}

}  // namespace

AppSettings missing_field_settings() {
  AppSettings settings = build_default_settings();
  settings.bindings.clear();
  return settings;
}

Result<LogLevel> deserialize_log_level(const json& value) {
  if (value.is_string()) return parse_log_level(value.get<std::string>());
  // A negative integer is left out here and ends as a wrong type, while 0 and 6 pass this test and
  // end as a wrong value.
  const bool non_negative_integer =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (non_negative_integer) {
    const auto number = value.get<uint64_t>();
    if (number < 1 || number > 5) return make_error(json_text::invalid_value(value, "1-5"));
    // The name table starts at trace with index 0, so 1 gives Trace and 5 gives Error.
    return static_cast<LogLevel>(number - 1);  // 1 is the most verbose level
  }
  return make_error(json_text::invalid_type(value, "a string or integer representing log level"));
}

Result<std::optional<std::string>> deserialize_transcribe_gpu_device(const json& value) {
  // Older records stored a position in the device list; that number names no device now.
  if (value.is_null() || value.is_number()) return std::optional<std::string>();
  if (value.is_string()) return std::optional<std::string>(value.get<std::string>());
  return make_error(std::string("transcribe GPU device must be a string, integer, or null"));
}

Result<std::vector<std::string>> deserialize_string_list(const json& value) {
  if (!value.is_array()) return make_error(json_text::invalid_type(value, "a sequence"));
  std::vector<std::string> items;
  for (const auto& element : value) {
    // One element of another kind fails the whole list; nothing is skipped or converted.
    if (!element.is_string()) return make_error(json_text::invalid_type(element, "a string"));
    items.push_back(element.get<std::string>());
  }
  return items;
}

Result<AppSettings> settings_from_json_value(const json& value) {
  if (value.is_object()) {
    // Fields whose key does not occur keep these values, so they must be in place before the
    // members are read.
    AppSettings settings = missing_field_settings();
    // Members in ascending byte order of their keys (the object's own order); the first
    // failure is the result.
    for (const auto& [key, member] : value.items()) {
      Status status;
      // The name is known only at run time but the field's type only at compile time, so the
      // visitor runs over all fields and acts on the matching one. An unknown key matches none and
      // `status` stays a success.
      settings_fields::for_each_field(settings, [&](std::string_view name, auto& field, Rule rule) {
        if (name == key) status = read_field(member, field, rule);
      });
      if (!status) return std::move(status).take_error();
    }
    return settings;
  }
  if (value.is_array()) {
    AppSettings settings = missing_field_settings();
    size_t index = 0;
    Status status;
    settings_fields::for_each_field(settings, [&](std::string_view, auto& field, Rule rule) {
      // The visitor cannot stop the walk, so a failure is held in `status` and later fields are
      // passed over. An array of two elements sets the first two fields and leaves the rest at
      // their missing-field values.
      if (status && index < value.size()) status = read_field(value[index], field, rule);
      ++index;
    });
    if (!status) return std::move(status).take_error();
    // Checked after the reads, so in an array that is too long an unreadable element is reported
    // before the length.
    if (value.size() > kAppSettingsFieldCount)
      return make_error(json_text::invalid_length(value.size(), "fewer elements in array"));
    return settings;
  }
  return make_error(json_text::invalid_type(value, "struct AppSettings"));
}

}  // namespace parlen
