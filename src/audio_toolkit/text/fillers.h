#pragma once
// Filler-word removal: hesitation sounds deleted from a transcript as whole words, each
// with one comma or full stop that directly follows it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlen::text {

// The fillers removed from every transcript when the user has no list of their own.
const std::vector<std::string>& builtin_filler_words();
// The extra fillers of one language ("en", "de", "fr"); empty for any other code.
const std::vector<std::string>& language_filler_words(std::string_view language);

// The list in force: the user's own list when set (even empty), else the built-in fillers
// followed by those of `filler_language` (its part before "-" or "_", compared exactly).
std::vector<std::string> filler_words_for(const std::optional<std::vector<std::string>>& custom_filler_words,
                                          const std::optional<std::string>& filler_language);

// The pattern text "(?i)\b<word>\b[,.]?" with the word quoted literally.
std::string filler_pattern(std::string_view word);

// Deletes every filler of the list in force. Whitespace is left as the deletions leave it.
std::string remove_filler_words(std::string_view text,
                                const std::optional<std::vector<std::string>>& custom_filler_words,
                                const std::optional<std::string>& filler_language);

}  // namespace parlen::text
