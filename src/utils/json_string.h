#pragma once
// The JSON string form every hand-written reply uses: quotation mark and reverse solidus
// escaped, control characters as \b \t \n \f \r or \u00xx, every other byte (U+007F and
// non-ASCII included) copied as it is, so texts read from disk pass through unchanged.

#include <string>
#include <string_view>

namespace parlen {

void append_json_string(std::string& out, std::string_view text);

}  // namespace parlen
