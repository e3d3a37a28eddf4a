/*
 * Cleans a transcript in two passes: the words are re-joined while stuttered runs shrink to their
 * first word, then white space is squeezed and trimmed. Comparison uses lowercased copies, while
 * the output takes the original spelling.
 */
#include "src/audio_toolkit/text/normalize.h"

#include <vector>

#include "src/audio_toolkit/text/unicode_text.h"

namespace parlen::text {

namespace {

// A doubled word ("the the") is often intended; three or more is a stutter.
constexpr size_t kMinStutterRun = 3;

// Also true for an empty string, though split words are never empty.
bool all_alphabetic(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (!is_alphabetic(next_code_point(s, i))) return false;
  return true;
}

// Every run of two or more White_Space characters becomes one space.
std::string squeeze_white_space(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const UChar32 c = next_code_point(s, i);
    if (!is_white_space(c)) {
      out.append(s.substr(at, i - at));
      continue;
    }
    // `i` already stands behind the first white-space character; run_end follows the last one
    // found, so the character that ends the run is decoded again by the outer loop.
    size_t run_end = i;
    size_t run = 1;
    for (size_t j = i; j < s.size();) {
      if (!is_white_space(next_code_point(s, j))) break;
      run_end = j;
      ++run;
    }
    if (run >= 2) {
      out += ' ';
      i = run_end;
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

}  // namespace

std::string normalize_transcript(std::string_view text) {
  const std::vector<std::string_view> words = split_whitespace(text);
  std::string joined;
  if (words.empty()) {
    joined = std::string(text);
  } else {
    std::vector<std::string> lowered;
    lowered.reserve(words.size());
    for (std::string_view w : words) lowered.push_back(to_lower(w));
    size_t i = 0;
    bool first = true;
    while (i < words.size()) {
      if (!first) joined += ' ';
      first = false;
      joined.append(words[i]);
      if (!all_alphabetic(lowered[i])) {
        ++i;
        continue;
      }
      size_t run = 1;
      while (i + run < words.size() && lowered[i + run] == lowered[i]) ++run;
      i += run >= kMinStutterRun ? run : 1;
    }
  }
  return std::string(trim_white_space(squeeze_white_space(joined)));
}

}  // namespace parlen::text
