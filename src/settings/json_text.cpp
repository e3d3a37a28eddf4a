#include "src/settings/json_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "src/utils/json_string.h"

namespace parlen::json_text {

namespace {

template <class Float>
std::string shortest(Float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // A whole number keeps a fractional part so that it reads back as a float, not an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string shortest_double(double value) {
  return shortest(value);
}
std::string shortest_float(float value) {
  return shortest(value);
}

void append_quoted(std::string& out, std::string_view text) {
  append_json_string(out, text);
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string describe(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Type::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Type::number_float:
      return fmt::format("floating point `{}`", shortest_double(value.get<double>()));
    case Type::string:
      return "string " + json_text::quoted(value.get_ref<const std::string&>());
    case Type::array:
      return "sequence";
    case Type::object:
      return "map";
    default:
      return "unsupported value";
  }
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return invalid_type_text(describe(found), expected);
}

std::string invalid_type_text(std::string_view found_description, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_description, expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return invalid_value_text(describe(found), expected);
}

std::string invalid_value_text(std::string_view found_description, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found_description, expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

}  // namespace parlen::json_text
