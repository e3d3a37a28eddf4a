#pragma once
// Readers of command arguments. Each finds its key in the call's body and converts the
// value to its wire type; a refusal is one text that names the key, the command and what
// was wrong, such as
//   invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid value: integer `-5`, expected
//   u64

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/lib/invoke/invoke.h"

namespace parlen {

// The value under `key`, or an error: empty key, a bytes body, or a missing key. With
// `optional` a missing key (or a body that is not an object) gives null instead.
Result<const nlohmann::json*> command_arg_lookup(std::string_view command, std::string_view key,
                                                 const InvokeBody& body, bool optional = false);

// How the JSON reader describes a value it refused: "integer `-5`", "string \"x\"", "null", ...
std::string describe_json_value(const nlohmann::json& value);

Result<bool> command_arg_flag(std::string_view command, std::string_view key, const InvokeBody& body);
Result<std::string> command_arg_text(std::string_view command, std::string_view key, const InvokeBody& body);
Result<std::optional<std::string>> command_arg_optional_text(std::string_view command, std::string_view key,
                                                             const InvokeBody& body);
Result<std::vector<std::string>> command_arg_text_list(std::string_view command, std::string_view key,
                                                       const InvokeBody& body);
Result<uint64_t> command_arg_u64(std::string_view command, std::string_view key, const InvokeBody& body);
Result<uint64_t> command_arg_usize(std::string_view command, std::string_view key, const InvokeBody& body);
Result<std::optional<uint64_t>> command_arg_optional_usize(std::string_view command, std::string_view key,
                                                           const InvokeBody& body);
Result<std::optional<uint32_t>> command_arg_optional_u32(std::string_view command, std::string_view key,
                                                         const InvokeBody& body);
Result<std::optional<uint16_t>> command_arg_optional_u16(std::string_view command, std::string_view key,
                                                         const InvokeBody& body);
Result<int64_t> command_arg_i64(std::string_view command, std::string_view key, const InvokeBody& body);
Result<std::optional<int64_t>> command_arg_optional_i64(std::string_view command, std::string_view key,
                                                        const InvokeBody& body);
Result<double> command_arg_f64(std::string_view command, std::string_view key, const InvokeBody& body);
Result<float> command_arg_f32(std::string_view command, std::string_view key, const InvokeBody& body);
// The variant's name, one of `names`; also accepted as an object {"name": null}.
Result<std::string> command_arg_enum(std::string_view command, std::string_view key, const InvokeBody& body,
                                     const std::vector<std::string_view>& names);
// "trace" … "error" from 1…5 or a level name in any letter case.
Result<std::string> command_arg_log_level(std::string_view command, std::string_view key,
                                          const InvokeBody& body);

}  // namespace parlen
