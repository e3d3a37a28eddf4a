/*
 * Reads single arguments out of a call's body and hands back a refusal as an error value. Each
 * reader first looks its key up, passes a lookup error on unchanged, then checks the JSON type
 * before converting, since get on a wrong type would throw. Required readers use a lookup that
 * never yields a null pointer on success; optional ones treat a missing key and an explicit JSON
 * null alike. The integer readers share helpers that check the range before a cast, and the
 * refusal texts are all built on the same prefix.
 */
#include "src/lib/invoke/command_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "src/settings/enum_names.h"
#include "src/settings/unit_variant.h"

namespace parlen {

namespace {

using nlohmann::json;

Error invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail));
}

// For a value of the wrong JSON type: the text "x" sent for a u64 gives: invalid type: string "x",
// expected u64.
Error invalid_type(std::string_view command, std::string_view key, const json& found,
                   std::string_view wanted) {
  return invalid_args(command, key,
                      fmt::format("invalid type: {}, expected {}", describe_json_value(found), wanted));
}

// For an acceptable JSON type whose value is out of range, so the text differs from that of a
// wrong type: 70000 sent for a u16 is an invalid value, not an invalid type.
Error invalid_value(std::string_view command, std::string_view key, const json& found,
                    std::string_view wanted) {
  return invalid_args(command, key,
                      fmt::format("invalid value: {}, expected {}", describe_json_value(found), wanted));
}

// A floating-point value as the JSON reader prints it: whole numbers keep a ".0".
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  // fmt can print 2.0 as 2, which would look like an integer in the message. Text that already has
  // a point or an exponent stays as it is, and the n in the set keeps inf and nan from gaining a
  // ".0".
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Unsigned integers in [0, max]; negative integers are invalid values, other types invalid types.
Result<uint64_t> unsigned_arg(std::string_view command, std::string_view key, const json& value, uint64_t max,
                              std::string_view wanted) {
  // The JSON parser stores non-negative integers as unsigned, so a parsed integer that gets past
  // this branch is negative.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > max) return invalid_value(command, key, value, wanted);
    return number;
  }
  if (value.is_number_integer()) return invalid_value(command, key, value, wanted);
  return invalid_type(command, key, value, wanted);
}

// The limits of T set the range, so the cast at the end cannot lose bits: for uint16_t, 65535
// passes and 65536 is refused.
template <class T>
Result<std::optional<T>> optional_unsigned(std::string_view command, std::string_view key,
                                           const InvokeBody& body, std::string_view wanted) {
  auto found = command_arg_lookup(command, key, body, true);
  if (!found) return std::move(found).take_error();
  // A null pointer stands for a missing key, while a key sent as null gives a pointer to a JSON
  // null. The pointer has to be tested first, because the second test dereferences it.
  if (!*found || (*found)->is_null()) return std::optional<T>();
  auto number = unsigned_arg(command, key, **found, std::numeric_limits<T>::max(), wanted);
  if (!number) return std::move(number).take_error();
  return std::optional<T>(static_cast<T>(*number));
}

Result<int64_t> signed_arg(std::string_view command, std::string_view key, const json& value) {
  if (value.is_number_unsigned()) {
    // Checked before the cast: 9223372036854775808 is one past the int64_t maximum and would come
    // out negative.
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return invalid_value(command, key, value, "i64");
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return invalid_type(command, key, value, "i64");
}

// On success the pointer is not null, which lets the callers dereference it without a test. It
// points into body, so body must outlive it.
Result<const json*> required(std::string_view command, std::string_view key, const InvokeBody& body) {
  return command_arg_lookup(command, key, body, false);
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  // The lambda takes an unsigned char because std::tolower has undefined behaviour for a negative
  // char, which a non-ASCII byte can be.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

}  // namespace

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    // The two integer kinds are read separately, because a large unsigned value read as int64_t
    // would change.
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string:
      // dump adds the quotes and escapes. The replace handler substitutes a character for invalid
      // UTF-8, where the default handler would throw while the error text is being built.
      return fmt::format("string {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
    case json::value_t::array:
    case json::value_t::binary:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unknown";
  }
}

Result<const json*> command_arg_lookup(std::string_view command, std::string_view key, const InvokeBody& body,
                                       bool optional) {
  // This check and the next come before optional is looked at, so an empty key or a bytes body is
  // refused even for an optional argument.
  if (key.empty())
    return invalid_args(
        command, key,
        fmt::format("command {} has an argument with no name with a non-optional value", command));
  if (std::holds_alternative<std::vector<uint8_t>>(body))
    return invalid_args(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                    key));
  const json& object = std::get<json>(body);
  // A body that is not an object counts as one without the key, so a required argument gets the
  // missing key text rather than a type error.
  if (object.is_object()) {
    auto it = object.find(std::string(key));
    if (it != object.end()) return &*it;
  }
  if (optional) return static_cast<const json*>(nullptr);
  return invalid_args(command, key, fmt::format("command {} missing required key {}", command, key));
}

Result<bool> command_arg_flag(std::string_view command, std::string_view key, const InvokeBody& body) {
  auto found = required(command, key, body);
  if (!found) return std::move(found).take_error();
  // Nothing is converted: the number 1 and the text "true" are refused like other non-booleans.
  if (!(*found)->is_boolean()) return invalid_type(command, key, **found, "a boolean");
  return (*found)->get<bool>();
}

Result<std::string> command_arg_text(std::string_view command, std::string_view key, const InvokeBody& body) {
  auto found = required(command, key, body);
  if (!found) return std::move(found).take_error();
  if (!(*found)->is_string()) return invalid_type(command, key, **found, "a string");
  return (*found)->get<std::string>();
}

Result<std::optional<std::string>> command_arg_optional_text(std::string_view command, std::string_view key,
                                                             const InvokeBody& body) {
  auto found = command_arg_lookup(command, key, body, true);
  if (!found) return std::move(found).take_error();
  // An empty string is not null, so it comes back as a value and not as an absent one.
  if (!*found || (*found)->is_null()) return std::optional<std::string>();
  if (!(*found)->is_string()) return invalid_type(command, key, **found, "a string");
  return std::optional<std::string>((*found)->get<std::string>());
}

Result<std::vector<std::string>> command_arg_text_list(std::string_view command, std::string_view key,
                                                       const InvokeBody& body) {
  auto found = required(command, key, body);
  if (!found) return std::move(found).take_error();
  if (!(*found)->is_array()) return invalid_type(command, key, **found, "a sequence");
  std::vector<std::string> texts;
  for (const json& element : **found) {
    // The first element that is not a string refuses the whole list, and the text describes that
    // element, not the array: ["a", 5] names integer 5. An empty array gives an empty list.
    if (!element.is_string()) return invalid_type(command, key, element, "a string");
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

Result<uint64_t> command_arg_u64(std::string_view command, std::string_view key, const InvokeBody& body) {
  auto found = required(command, key, body);
  if (!found) return std::move(found).take_error();
  // The limit is the full range, so only negative integers and other types are refused. A float
  // such as 1.0 is a wrong type even though it is whole.
  return unsigned_arg(command, key, **found, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<uint64_t> command_arg_usize(std::string_view command, std::string_view key, const InvokeBody& body) {
  auto found = required(command, key, body);
  if (!found) return std::move(found).take_error();
  // Has the same range as u64, since the value stays a uint64_t; only the type name in the text
  // differs.
  return unsigned_arg(command, key, **found, std::numeric_limits<uint64_t>::max(), "usize");
}

Result<std::optional<uint64_t>> command_arg_optional_usize(std::string_view command, std::string_view key,
                                                           const InvokeBody& body) {
  return optional_unsigned<uint64_t>(command, key, body, "usize");
}

Result<std::optional<uint32_t>> command_arg_optional_u32(std::string_view command, std::string_view key,
                                                         const InvokeBody& body) {
  return optional_unsigned<uint32_t>(command, key, body, "u32");
}

Result<std::optional<uint16_t>> command_arg_optional_u16(std::string_view command, std::string_view key,
                                                         const InvokeBody& body) {
  return optional_unsigned<uint16_t>(command, key, body, "u16");
}

Result<int64_t> command_arg_i64(std::string_view command, std::string_view key, const InvokeBody& body) {
  auto found = required(command, key, body);
  if (!found) return std::move(found).take_error();
  return signed_arg(command, key, **found);
}

Result<std::optional<int64_t>> command_arg_optional_i64(std::string_view command, std::string_view key,
                                                        const InvokeBody& body) {
  auto found = command_arg_lookup(command, key, body, true);
  if (!found) return std::move(found).take_error();
  if (!*found || (*found)->is_null()) return std::optional<int64_t>();
  auto number = signed_arg(command, key, **found);
  if (!number) return std::move(number).take_error();
  return std::optional<int64_t>(*number);
}

Result<double> command_arg_f64(std::string_view command, std::string_view key, const InvokeBody& body) {
  auto found = required(command, key, body);
  if (!found) return std::move(found).take_error();
  // Integers are accepted too, so 3 reads as 3.0; those beyond 2^53 may be rounded to a nearby
  // double.
  if (!(*found)->is_number()) return invalid_type(command, key, **found, "f64");
  return (*found)->get<double>();
}

Result<float> command_arg_f32(std::string_view command, std::string_view key, const InvokeBody& body) {
  auto found = required(command, key, body);
  if (!found) return std::move(found).take_error();
  if (!(*found)->is_number()) return invalid_type(command, key, **found, "f32");
  // Read as a double and then narrowed, so a fraction such as 0.1 becomes the nearest float.
  return static_cast<float>((*found)->get<double>());
}

Result<std::string> command_arg_enum(std::string_view command, std::string_view key, const InvokeBody& body,
                                     const std::vector<std::string_view>& names) {
  auto found = required(command, key, body);
  if (!found) return std::move(found).take_error();
  const json& value = **found;
  const UnitVariantRead read = read_unit_variant(value, names, UnitCheck::BeforeName);
  switch (read.outcome) {
    case UnitVariantRead::Outcome::Found:
      return read.name;
    // These two outcomes describe the whole argument in the text, whereas NotUnit describes only
    // the value that read.found points to.
    case UnitVariantRead::Outcome::NotStringOrMap:
    case UnitVariantRead::Outcome::NotOneKey:
      return invalid_type(command, key, value, "string or map");
    case UnitVariantRead::Outcome::NotUnit:
      return invalid_type(command, key, *read.found, "unit variant");
    case UnitVariantRead::Outcome::UnknownName:
      // Leaves the switch for the error after it, which repeats the name that was read along with
      // the accepted names.
      break;
  }
  return invalid_args(command, key, unknown_variant_error(read.name, names));
}

Result<std::string> command_arg_log_level(std::string_view command, std::string_view key,
                                          const InvokeBody& body) {
  static const std::vector<std::string_view> kLevels = {"trace", "debug", "info", "warn", "error"};
  auto found = required(command, key, body);
  if (!found) return std::move(found).take_error();
  const json& value = **found;
  // Only unsigned numbers are taken as levels: 3 gives kLevels[2], "info", while -1 and 3.0 fall
  // through to the type error at the end.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    // Zero must be refused before the subtraction below, where number - 1 would wrap around and
    // index far outside the list.
    if (number < 1 || number > 5) return invalid_value(command, key, value, "1-5");
    return std::string(kLevels[number - 1]);
  }
  if (value.is_string()) {
    // Compared and returned in lower case, so "WARN" gives "warn", but a refusal repeats the text
    // as it was sent.
    const std::string lowered = lower_ascii(value.get<std::string>());
    if (std::find(kLevels.begin(), kLevels.end(), lowered) == kLevels.end())
      return invalid_args(command, key, unknown_variant_error(value.get<std::string>(), kLevels));
    return lowered;
  }
  return invalid_type(command, key, value, "a string or integer representing log level");
}

}  // namespace parlen
