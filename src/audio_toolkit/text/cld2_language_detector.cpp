/*
 * Names the language of a text with CLD2 and reports it as an ISO 639-3 code with a confidence
 * from 0 to 1. detect() goes through CLD2's three guesses in order, maps each through
 * kCld2Languages and returns the first one that is both in the table and permitted by the caller's
 * list. The detector holds no state, so default_language_detector() can hand the same instance to
 * all callers.
 */
#include <cstdio>  // compact_lang_det.h uses FILE without including it

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <iterator>

#include "src/audio_toolkit/text/language_detector.h"

namespace parlen::text {

namespace {

// iso639_3 views a string literal, so the view that iso_of() returns stays valid for the whole
// run.
struct Cld2Language {
  CLD2::Language language;
  std::string_view iso639_3;
};

// CLD2's languages that the cleaning step knows, by ISO 639-3 code. Both Chinese scripts
// are Mandarin.
constexpr Cld2Language kCld2Languages[] = {
    {CLD2::ESPERANTO, "epo"},  {CLD2::ENGLISH, "eng"},  {CLD2::RUSSIAN, "rus"},     {CLD2::CHINESE, "cmn"},
    {CLD2::CHINESE_T, "cmn"},  {CLD2::SPANISH, "spa"},  {CLD2::PORTUGUESE, "por"},  {CLD2::ITALIAN, "ita"},
    {CLD2::BENGALI, "ben"},    {CLD2::FRENCH, "fra"},   {CLD2::GERMAN, "deu"},      {CLD2::UKRAINIAN, "ukr"},
    {CLD2::GEORGIAN, "kat"},   {CLD2::ARABIC, "ara"},   {CLD2::HINDI, "hin"},       {CLD2::JAPANESE, "jpn"},
    {CLD2::HEBREW, "heb"},     {CLD2::YIDDISH, "yid"},  {CLD2::POLISH, "pol"},      {CLD2::AMHARIC, "amh"},
    {CLD2::JAVANESE, "jav"},   {CLD2::KOREAN, "kor"},   {CLD2::NORWEGIAN, "nob"},   {CLD2::DANISH, "dan"},
    {CLD2::SWEDISH, "swe"},    {CLD2::FINNISH, "fin"},  {CLD2::TURKISH, "tur"},     {CLD2::DUTCH, "nld"},
    {CLD2::HUNGARIAN, "hun"},  {CLD2::CZECH, "ces"},    {CLD2::GREEK, "ell"},       {CLD2::BULGARIAN, "bul"},
    {CLD2::BELARUSIAN, "bel"}, {CLD2::MARATHI, "mar"},  {CLD2::KANNADA, "kan"},     {CLD2::ROMANIAN, "ron"},
    {CLD2::SLOVENIAN, "slv"},  {CLD2::CROATIAN, "hrv"}, {CLD2::SERBIAN, "srp"},     {CLD2::MACEDONIAN, "mkd"},
    {CLD2::LITHUANIAN, "lit"}, {CLD2::LATVIAN, "lav"},  {CLD2::ESTONIAN, "est"},    {CLD2::TAMIL, "tam"},
    {CLD2::VIETNAMESE, "vie"}, {CLD2::URDU, "urd"},     {CLD2::THAI, "tha"},        {CLD2::GUJARATI, "guj"},
    {CLD2::UZBEK, "uzb"},      {CLD2::PUNJABI, "pan"},  {CLD2::AZERBAIJANI, "aze"}, {CLD2::INDONESIAN, "ind"},
    {CLD2::TELUGU, "tel"},     {CLD2::PERSIAN, "pes"},  {CLD2::MALAYALAM, "mal"},   {CLD2::ORIYA, "ori"},
    {CLD2::BURMESE, "mya"},    {CLD2::NEPALI, "nep"},   {CLD2::SINHALESE, "sin"},   {CLD2::KHMER, "khm"},
    {CLD2::TURKMEN, "tuk"},    {CLD2::AKAN, "aka"},     {CLD2::ZULU, "zul"},        {CLD2::SHONA, "sna"},
    {CLD2::AFRIKAANS, "afr"},  {CLD2::LATIN, "lat"},    {CLD2::SLOVAK, "slk"},      {CLD2::CATALAN, "cat"},
    {CLD2::TAGALOG, "tgl"},    {CLD2::ARMENIAN, "hye"},
};

// Gives nullopt for a language outside the table, which includes the UNKNOWN_LANGUAGE that CLD2
// puts in unused guess slots.
std::optional<std::string_view> iso_of(CLD2::Language language) {
  for (const Cld2Language& entry : kCld2Languages)
    if (entry.language == language) return entry.iso639_3;
  return std::nullopt;
}

class Cld2LanguageDetector final : public LanguageDetector {
 public:
  // Without an allow list any language of the table may be returned, while an empty list rejects
  // them all. Its entries are compared as ISO 639-3 codes, so German has to be listed as "deu",
  // not "de".
  std::optional<DetectedLanguage> detect(
      std::string_view text, const std::optional<std::vector<std::string>>& allow_list) const override {
    if (text.empty()) return std::nullopt;
    // Null and unknown values mean no hint, so the guess rests on the text alone.
    CLD2::CLDHints hints = {nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
    CLD2::Language top3[3];
    int percent3[3];
    double scores3[3];
    int text_bytes = 0;
    bool reliable = false;
    int valid_prefix = 0;
    // `true` marks plain text, so CLD2 does not look for HTML markup. Invalid UTF-8 yields unknown
    // languages, which end in nullopt below.
    CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, &hints, 0, top3,
                                            percent3, scores3, nullptr, &text_bytes, &reliable,
                                            &valid_prefix);
    // The share of the text that CLD2 gives the language serves as its confidence. CLD2's
    // own reliability verdict (which weighs text length and the runner-up) caps it below the
    // threshold, so a short or mixed text never counts as a reliable answer.
    for (int i = 0; i < 3; ++i) {
      const std::optional<std::string_view> iso = iso_of(top3[i]);
      if (!iso) continue;
      // A lower guess can win this way: with Russian at 60 percent, Ukrainian at 30 and a list
      // holding just "ukr", the result is "ukr" with 0.3.
      if (allow_list && std::find(allow_list->begin(), allow_list->end(), *iso) == allow_list->end())
        continue;
      double confidence = std::clamp(percent3[i] / 100.0, 0.0, 1.0);
      // An unreliable 85 percent becomes 0.5, while an unreliable 40 percent stays 0.4.
      if (!reliable) confidence = std::min(confidence, 0.5);
      return DetectedLanguage{std::string(*iso), confidence};
    }
    return std::nullopt;
  }
};

}  // namespace

const LanguageDetector& default_language_detector() {
  // Built on the first call, which C++ makes thread-safe for a local static, and kept until the
  // program exits, so callers may hold on to the reference.
  static const Cld2LanguageDetector detector;
  return detector;
}

}  // namespace parlen::text
