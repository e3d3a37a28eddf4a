/*
 * Copies byte by byte, putting a backslash before specials: a"b becomes "a\"b".
 */
#include "src/utils/quoted_text.h"

namespace parlen {

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace parlen
