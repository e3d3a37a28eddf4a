#pragma once
// ISO 639 codes of the languages the text language detector covers. Only these rows are
// kept: a model language outside them can never enter the detector's allow-list, and a
// detected language is always one of them.

#include <optional>
#include <string>
#include <string_view>

namespace parlen::text {

struct CoveredLanguage {
  std::string_view iso639_3;
  std::string_view iso639_1;  // empty when the language has no two-letter code
};

// The detector's languages, in a fixed order.
const CoveredLanguage* covered_languages(size_t* count);

// ISO 639-3 code of a two-letter ISO 639-1 code, when that language is covered.
std::optional<std::string_view> covered_from_iso639_1(std::string_view code);
// The code itself when it names a covered ISO 639-3 language.
std::optional<std::string_view> covered_from_iso639_3(std::string_view code);
// The ISO 639-1 code of a covered ISO 639-3 language, when it has one.
std::optional<std::string_view> iso639_1_of(std::string_view iso639_3);

}  // namespace parlen::text
