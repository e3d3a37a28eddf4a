#pragma once
// A text in double quotation marks for messages and generated source: the quotation mark and
// the reverse solidus escaped with a reverse solidus, every other byte as it is.

#include <string>
#include <string_view>

namespace parlen {

std::string double_quoted(std::string_view text);

}  // namespace parlen
