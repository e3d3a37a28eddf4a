/*
 * Fits the user's language choice to a model's list and later names the basis for a transcript's
 * language. Before a run, resolve_language_intent yields a code or "auto", which
 * resolve_language_code turns into optional run arguments. Afterwards
 * derive_output_language_evidence compares the user's choice with the code that was handed over.
 */
#include "src/managers/transcription/language.h"

#include <fmt/format.h>

#include <string_view>

namespace parlen {

namespace {

constexpr std::string_view kSimplifiedChinese = "zh-Hans";
constexpr std::string_view kTraditionalChinese = "zh-Hant";

bool is_chinese_script(std::string_view code) {
  return code == kSimplifiedChinese || code == kTraditionalChinese;
}

// "pt-BR" and "pt_BR" both give "pt". The result is a view into the argument, whose text must
// outlive it.
std::string_view primary_subtag(std::string_view code) {
  const auto cut = code.find_first_of("-_");
  return cut == std::string_view::npos ? code : code.substr(0, cut);
}

// Codes that name the same language under two standards.
std::string_view normalized_subtag(std::string_view code) {
  const std::string_view primary = primary_subtag(code);
  if (primary == "fil") return "tl";
  if (primary == "nb") return "no";
  return primary;
}

// Only the two script codes are shortened; "pt-BR" keeps its region.
std::string bare_code(const std::string& code) {
  return is_chinese_script(code) ? "zh" : code;
}

// The list must not be empty, because the last step reads its front. Without detection, {"de",
// "en-US"} gives "en-US" and {"de", "fr"} gives "de".
std::string auto_intent(const std::vector<std::string>& model_languages, bool supports_detection) {
  if (supports_detection) return "auto";
  for (const auto& language : model_languages) {
    if (primary_subtag(language) == "en") return language;
  }
  return bare_code(model_languages.front());
}

}  // namespace

std::string evidence_debug_text(const OutputLanguageEvidence& evidence) {
  using Kind = OutputLanguageEvidence::Kind;
  switch (evidence.kind) {
    case Kind::UserSelected:
      return fmt::format("UserSelected(\"{}\")", evidence.code);
    case Kind::ModelConstrained:
      return fmt::format("ModelConstrained(\"{}\")", evidence.code);
    case Kind::ModelDetected:
      return fmt::format("ModelDetected(\"{}\")", evidence.code);
    case Kind::TextDetected:
      return fmt::format("TextDetected(\"{}\")", evidence.code);
    case Kind::TranslatedToEnglish:
      return "TranslatedToEnglish";
    case Kind::Unknown:
      return "Unknown";
  }
  // Each case above returns, so only a kind not listed there arrives here.
  return "Unknown";
}

std::string resolve_language_intent(const std::string& selected,
                                    const std::vector<std::string>& model_languages,
                                    bool supports_detection) {
  // With no list there is nothing to match against; this also keeps auto_intent from reading the
  // front of an empty list.
  if (model_languages.empty()) return selected;
  if (selected == "auto") return auto_intent(model_languages, supports_detection);

  const std::string_view wanted = primary_subtag(selected);
  const std::string* match = nullptr;
  for (const auto& language : model_languages) {
    if (primary_subtag(language) == wanted) {
      match = &language;
      break;
    }
  }
  // The alias pass comes second so that a direct match wins: "nb" takes "nb" from {"no", "nb"},
  // and "no" only when "nb" is absent.
  if (!match) {
    const std::string_view wanted_normalized = normalized_subtag(selected);
    for (const auto& language : model_languages) {
      if (normalized_subtag(language) == wanted_normalized) {
        match = &language;
        break;
      }
    }
  }
  // "pt-BR" against a listed "pt" becomes "pt", but "zh-Hant" against "zh" stays "zh-Hant", so the
  // script choice survives until resolve_language_code shortens it.
  if (match) return is_chinese_script(selected) ? selected : *match;
  return auto_intent(model_languages, supports_detection);
}

LanguageCode resolve_language_code(bool translate_requested, const std::string& intent,
                                   const std::vector<std::string>& model_languages,
                                   bool model_can_translate) {
  LanguageCode result;
  if (intent != "auto") {
    std::string code = bare_code(intent);
    // The match is exact here. A code the model does not list leaves the language unset.
    for (const auto& language : model_languages) {
      if (language == code) {
        result.language = std::move(code);
        break;
      }
    }
  }
  // An unset language also differs from "en", so translation is still requested when the model has
  // to detect the source.
  if (translate_requested && model_can_translate && result.language != std::optional<std::string>("en")) {
    result.target_language = "en";
    result.translate = true;
  }
  return result;
}

OutputLanguageEvidence derive_output_language_evidence(const std::string& selected,
                                                       const std::optional<std::string>& handed,
                                                       const std::vector<std::string>& model_languages,
                                                       bool translated) {
  if (translated) return OutputLanguageEvidence::translated_to_english();
  if (!handed || handed->empty() || *handed == "auto") {
    if (model_languages.size() == 1)
      return OutputLanguageEvidence::model_constrained(model_languages.front());
    return OutputLanguageEvidence::unknown();
  }
  // With "auto" selected, a concrete code came from fitting to the model, not from the user.
  if (selected == "auto") return OutputLanguageEvidence::model_constrained(*handed);
  // Selected "nb" and handed "no" count as the user's choice; selected "fr" and handed "en" do
  // not.
  if (normalized_subtag(selected) == normalized_subtag(*handed))
    return OutputLanguageEvidence::user_selected(*handed);
  return OutputLanguageEvidence::model_constrained(*handed);
}

}  // namespace parlen
