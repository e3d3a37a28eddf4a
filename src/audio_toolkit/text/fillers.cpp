/*
 * Deletes filler words from a transcript by running one case-insensitive ICU pattern per filler
 * over the text. The list in force is put together first, then each word is quoted into a pattern
 * and its matches are replaced by nothing. The text stays in UTF-16 during the loop and is
 * converted from and to UTF-8 once.
 */
#include "src/audio_toolkit/text/fillers.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <string_view>

namespace parlen::text {

namespace {

struct LanguageFillers {
  std::string_view language;
  std::vector<std::string> words;
};

// Built on the first call and kept until the process ends, so references to its word lists stay
// valid.
const std::vector<LanguageFillers>& language_table() {
  static const std::vector<LanguageFillers> table = {
      {"en", {"um", "ah", "eh", "ha"}},
      {"de", {"äh", "ähm"}},
      {"fr", {"euh"}},
  };
  return table;
}

// Characters with a meaning in the pattern syntax; each is preceded by a backslash.
constexpr std::string_view kPatternMeta = "\\.+*?()|[]{}^$#&-~";

}  // namespace

const std::vector<std::string>& builtin_filler_words() {
  static const std::vector<std::string> words = {"uh",  "uhm", "umm", "uhh", "uhhh", "ehh", "ehm",
                                                 "ahm", "hmm", "hm",  "mmm", "хм",   "ммм"};
  return words;
}

const std::vector<std::string>& language_filler_words(std::string_view language) {
  static const std::vector<std::string> none;
  for (const LanguageFillers& entry : language_table())
    if (entry.language == language) return entry.words;
  return none;
}

std::vector<std::string> filler_words_for(const std::optional<std::vector<std::string>>& custom_filler_words,
                                          const std::optional<std::string>& filler_language) {
  // An empty user list is still a list: it comes back empty and nothing is removed.
  if (custom_filler_words) return *custom_filler_words;
  std::vector<std::string> words = builtin_filler_words();
  if (filler_language) {
    // A copy, not a view: substr() gives a temporary that is gone before the lookup.
    const std::string code = filler_language->substr(0, filler_language->find_first_of("-_"));
    const std::vector<std::string>& extra = language_filler_words(code);
    words.insert(words.end(), extra.begin(), extra.end());
  }
  return words;
}

// Works byte by byte, which suits UTF-8: the bytes of a non-ASCII letter never equal an ASCII
// pattern character. For example "a.b" becomes "(?i)\ba\.b\b[,.]?".
std::string filler_pattern(std::string_view word) {
  std::string pattern = "(?i)\\b";
  for (char c : word) {
    if (kPatternMeta.find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  pattern += "\\b[,.]?";
  return pattern;
}

std::string remove_filler_words(std::string_view text,
                                const std::optional<std::vector<std::string>>& custom_filler_words,
                                const std::optional<std::string>& filler_language) {
  icu::UnicodeString current =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (const std::string& word : filler_words_for(custom_filler_words, filler_language)) {
    const std::string pattern = filler_pattern(word);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, status));
    // A user's filler that does not form a valid pattern is skipped, as documented.
    if (U_FAILURE(status) || !compiled) continue;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(current, status));
    if (U_FAILURE(status) || !matcher) continue;
    icu::UnicodeString replaced = matcher->replaceAll(icu::UnicodeString(), status);
    // The matcher reads `current` in place, so the result goes to a separate string and is
    // assigned only once matching is over. On failure the text stays as it was.
    if (U_SUCCESS(status)) current = replaced;
  }
  std::string out;
  current.toUTF8String(out);
  return out;
}

}  // namespace parlen::text
