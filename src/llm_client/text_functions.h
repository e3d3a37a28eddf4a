#pragma once
// Small text operations that turn the user's post-processing prompt into request texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace parlen::llm {

inline constexpr std::string_view kOutputPlaceholder = "${output}";

// The prompt with every "${output}" removed, trimmed of white space at both ends; used as the
// system prompt.
std::string substitute_output_placeholder(std::string_view prompt);

// Every non-overlapping occurrence of `pattern`, left to right, replaced; the inserted text is
// not searched again.
std::string replace_all_str(std::string_view text, std::string_view pattern, std::string_view replacement);

// The value under `key`, or nothing.
template <class Map>
std::optional<std::string> find_string_map_entry(const Map& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return std::string(it->second);
}

// A decimal 32-bit signed integer: an optional sign, then one or more digits, nothing else.
Result<int32_t> parse_i32(std::string_view text);

}  // namespace parlen::llm
