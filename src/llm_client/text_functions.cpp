/*
 * Prepares prompt texts and reads integers with no state of its own. Building the system prompt
 * runs the literal replacement first and the Unicode-aware trim second; the integer parser stands
 * apart and reports failures as error texts.
 */
#include "src/llm_client/text_functions.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <limits>

namespace parlen::llm {

namespace {

// Decodes one code point at i and moves i past it. Malformed bytes read as U+FFFD, which is not
// white space, so trimming stops at them and keeps them.
bool is_white_space_at(std::string_view s, size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT_OR_FFFD(s.data(), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// One forward pass: first marks the first code point that is not white space, end the byte after
// the last one. " a b " gives first 1 and end 4, hence "a b". The result points into s.
std::string_view trim_white_space(std::string_view s) {
  size_t first = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (!is_white_space_at(s, i)) {
      if (first == s.size()) first = at;
      end = i;
    }
  }
  return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

}  // namespace

std::string replace_all_str(std::string_view text, std::string_view pattern, std::string_view replacement) {
  // An empty pattern is found at every position without moving from forward, so the loop below
  // would never end.
  if (pattern.empty()) return std::string(text);
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string substitute_output_placeholder(std::string_view prompt) {
  // Trimming comes second so that space left beside a removed placeholder goes too: "Fix:
  // ${output}" becomes "Fix:". The trimmed view points into a temporary that lives until this
  // statement ends, long enough for the copy.
  return std::string(trim_white_space(replace_all_str(prompt, kOutputPlaceholder, "")));
}

Result<int32_t> parse_i32(std::string_view text) {
  if (text.empty()) return make_error("cannot parse integer from empty string");
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return make_error("invalid digit found in string");
  // Summed in 64 bits and checked after each digit, so value stays below 22 billion and cannot
  // overflow. "-2147483648" passes while "2147483648" is refused.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return make_error("invalid digit found in string");
    value = value * 10 + (c - '0');
    if (!negative && value > std::numeric_limits<int32_t>::max())
      return make_error("number too large to fit in target type");
    if (negative && -value < std::numeric_limits<int32_t>::min())
      return make_error("number too small to fit in target type");
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace parlen::llm
