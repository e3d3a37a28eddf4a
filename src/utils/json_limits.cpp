/*
 * Bounds the size and nesting of JSON text in one pass that keeps only a depth and two flags, then
 * parses it. parse_json_within runs the check first, so the parser does not see text beyond the
 * limits.
 */
#include "src/utils/json_limits.h"

#include <fmt/format.h>

namespace parlen {

Status check_json_limits(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes)
    return make_error(
        fmt::format("it holds {} bytes, more than the {} allowed", text.size(), limits.max_bytes));
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    // Brackets inside strings do not nest. The character after a backslash is skipped, so an
    // escaped quote does not end the string.
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With a limit of 2, "[[1]]" passes and "[[[" fails at its third bracket.
        if (++depth > limits.max_depth)
          return make_error(fmt::format("it nests deeper than {} levels", limits.max_depth));
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth; the parser reports it later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<nlohmann::json> parse_json_within(std::string_view text, const JsonLimits& limits) {
  if (auto checked = check_json_limits(text, limits); !checked) return std::move(checked).take_error();
  nlohmann::json parsed =
      nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return make_error("it is not valid JSON");
  return parsed;
}

}  // namespace parlen
