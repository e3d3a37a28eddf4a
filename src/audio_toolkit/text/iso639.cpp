/*
 * Translates between two-letter and three-letter language codes by linear search through one
 * constant table. An empty two-letter field marks a language without such a code, and the lookups
 * in both directions must step around it. Matching is exact, so callers pass lowercase codes
 * without a suffix. The returned views point into string literals and stay valid for the whole
 * run.
 */
#include "src/audio_toolkit/text/iso639.h"

#include <iterator>

namespace parlen::text {

namespace {

// Note the macrolanguage pairs: ISO 639-1 "fa" is Persian (fas), not Iranian Persian (pes),
// and "no" is Norwegian (nor), not Bokmål (nob); neither maps to a covered language.
constexpr CoveredLanguage kCovered[] = {
    {"epo", "eo"}, {"eng", "en"}, {"rus", "ru"}, {"cmn", ""},   {"spa", "es"}, {"por", "pt"}, {"ita", "it"},
    {"ben", "bn"}, {"fra", "fr"}, {"deu", "de"}, {"ukr", "uk"}, {"kat", "ka"}, {"ara", "ar"}, {"hin", "hi"},
    {"jpn", "ja"}, {"heb", "he"}, {"yid", "yi"}, {"pol", "pl"}, {"amh", "am"}, {"jav", "jv"}, {"kor", "ko"},
    {"nob", "nb"}, {"dan", "da"}, {"swe", "sv"}, {"fin", "fi"}, {"tur", "tr"}, {"nld", "nl"}, {"hun", "hu"},
    {"ces", "cs"}, {"ell", "el"}, {"bul", "bg"}, {"bel", "be"}, {"mar", "mr"}, {"kan", "kn"}, {"ron", "ro"},
    {"slv", "sl"}, {"hrv", "hr"}, {"srp", "sr"}, {"mkd", "mk"}, {"lit", "lt"}, {"lav", "lv"}, {"est", "et"},
    {"tam", "ta"}, {"vie", "vi"}, {"urd", "ur"}, {"tha", "th"}, {"guj", "gu"}, {"uzb", "uz"}, {"pan", "pa"},
    {"aze", "az"}, {"ind", "id"}, {"tel", "te"}, {"pes", ""},   {"mal", "ml"}, {"ori", "or"}, {"mya", "my"},
    {"nep", "ne"}, {"sin", "si"}, {"khm", "km"}, {"tuk", "tk"}, {"aka", "ak"}, {"zul", "zu"}, {"sna", "sn"},
    {"afr", "af"}, {"lat", "la"}, {"slk", "sk"}, {"cat", "ca"}, {"tgl", "tl"}, {"hye", "hy"},
};

}  // namespace

// `count` is written unconditionally and must not be null.
const CoveredLanguage* covered_languages(size_t* count) {
  *count = std::size(kCovered);
  return kCovered;
}

std::optional<std::string_view> covered_from_iso639_1(std::string_view code) {
  // The rows with an empty two-letter code would match an empty input, and the first of them would
  // answer "cmn".
  if (code.empty()) return std::nullopt;
  for (const CoveredLanguage& lang : kCovered)
    if (lang.iso639_1 == code) return lang.iso639_3;
  return std::nullopt;
}

// Returns the table's own view, not the argument, so the result may outlive the caller's string.
std::optional<std::string_view> covered_from_iso639_3(std::string_view code) {
  for (const CoveredLanguage& lang : kCovered)
    if (lang.iso639_3 == code) return lang.iso639_3;
  return std::nullopt;
}

std::optional<std::string_view> iso639_1_of(std::string_view iso639_3) {
  // A covered language without a two-letter code gives nullopt, just like an unknown one: "cmn"
  // and "pes" both end here.
  for (const CoveredLanguage& lang : kCovered)
    if (lang.iso639_3 == iso639_3 && !lang.iso639_1.empty()) return lang.iso639_1;
  return std::nullopt;
}

}  // namespace parlen::text
