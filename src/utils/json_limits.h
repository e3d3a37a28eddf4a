#pragma once
// Limits for JSON that comes from outside the program (files on disk, network answers).
// Valid JSON can still be hostile: a document nested a hundred thousand levels deep
// overflows the stack of every recursive reader and writer, so nesting is checked before
// anything is built from the text.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace parlen {

struct JsonLimits {
  size_t max_bytes = 0;
  size_t max_depth = 0;  // arrays and objects inside one another, the outermost counting 1
};

// Fails when `text` is longer than the limit or nests arrays and objects deeper than it.
// Says nothing about whether the text is valid JSON otherwise. Error texts speak of the
// text as "it" ("it nests deeper than 64 levels"), for the caller to say what it is.
Status check_json_limits(std::string_view text, const JsonLimits& limits);

// The parsed document, or an error naming the broken limit or the parser's complaint.
Result<nlohmann::json> parse_json_within(std::string_view text, const JsonLimits& limits);

}  // namespace parlen
