#pragma once
// Custom-word correction: words and short word groups of a transcript that sound or look
// like one of the user's custom words are replaced by that word as the user wrote it.

#include <string>
#include <string_view>
#include <vector>

namespace parlen::text {

// One usable form of a custom word; `normalized` holds only a-z and 0-9 and is never empty.
struct CustomWordEntry {
  std::string normalized;
  size_t index = 0;  // position of the custom word in the user's list
};

// The word's alphanumeric characters, each replaced by its lowercase mapping.
std::string normalize_word(std::string_view word);

// The entries for `custom_words`, in list order: the plain normalised form, and for words
// with "&" also the form with "&" read as "and". Words that normalise to anything beyond
// a-z and 0-9 yield no entry.
std::vector<CustomWordEntry> build_custom_word_entries(const std::vector<std::string>& custom_words);

// Four-symbol sound code of a non-empty string of lowercase ASCII letters: the first letter,
// then consonant-class digits, padded with 0.
std::string phonetic_code(std::string_view letters);

// Levenshtein distance counted in bytes; callers pass ASCII.
size_t edit_distance(std::string_view a, std::string_view b);

// Replaces words and groups of up to three words that score below `threshold` against a
// custom word. The result is the words re-joined with single spaces.
std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                               double threshold);

}  // namespace parlen::text
