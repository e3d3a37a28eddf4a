/*
 * Follows a chosen language through three table-driven steps. The selection is first adapted to
 * what the model offers, then turned into the language and translation arguments, and last the
 * selection and the language handed over are weighed to say how the output language is known. Each
 * step is tested alone with literal inputs, so a change in one does not show in the tables of the
 * others.
 */
#include "src/managers/transcription/language.h"

#include <gtest/gtest.h>

namespace parlen {
namespace {

using Languages = std::vector<std::string>;

struct IntentCase {
  std::string selected;
  Languages model;
  bool detection;
  std::string expected;
};

TEST(ResolveLanguageIntent, AdaptsTheSelectionToTheModel) {
  // An unsupported choice falls back to auto if the model detects languages, else to its first
  // language: de with fr and it gives auto or fr. Auto without detection prefers English wherever
  // it is listed, and otherwise takes the first language with its script dropped, zh-Hans giving
  // zh. A chosen zh-Hant keeps its script even when the model lists plain zh.
  const std::vector<IntentCase> cases = {
      {"auto", {}, false, "auto"},
      {"de", {}, false, "de"},
      {"de", {"en", "de-DE"}, false, "de-DE"},
      {"de", {"en"}, false, "en"},
      {"de", {"fr", "it"}, false, "fr"},
      {"de", {"fr", "it"}, true, "auto"},
      {"nb", {"no"}, false, "no"},
      {"fil", {"tl"}, false, "tl"},
      {"zh-Hant", {"zh", "en"}, false, "zh-Hant"},
      {"zh-Hans", {"zh"}, true, "zh-Hans"},
      {"auto", {"zh-Hans", "en"}, false, "en"},
      {"auto", {"zh-Hans"}, false, "zh"},
      {"auto", {"zh-Hant", "fr"}, false, "zh"},
      {"auto", {"de", "en-US"}, false, "en-US"},
      {"auto", {"de", "en"}, true, "auto"},
      {"en", {"en-US", "en-GB"}, false, "en-US"},
      {"pt_BR", {"pt"}, false, "pt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_language_intent(c.selected, c.model, c.detection), c.expected)
        << c.selected << " with " << c.model.size() << " languages";
  }
}

struct CodeCase {
  bool translate;
  std::string intent;
  Languages model;
  bool can_translate;
  LanguageCode expected;
};

TEST(ResolveLanguageCode, GivesLanguageAndTranslationArguments) {
  // Translation is asked for when wanted, possible and the intent is not already English. An
  // intent the model lacks leaves the language empty, but translation to en still goes ahead.
  const std::vector<CodeCase> cases = {
      {false, "auto", {"en", "de"}, true, {std::nullopt, std::nullopt, false}},
      {false, "de", {"en", "de"}, true, {"de", std::nullopt, false}},
      {false, "fr", {"en", "de"}, true, {std::nullopt, std::nullopt, false}},
      {false, "zh-Hant", {"zh", "en"}, false, {"zh", std::nullopt, false}},
      {true, "en", {"en", "de"}, true, {"en", std::nullopt, false}},
      {true, "auto", {"en", "de"}, true, {std::nullopt, "en", true}},
      {true, "fr", {"en", "de"}, true, {std::nullopt, "en", true}},
      {true, "de", {"en", "de"}, true, {"de", "en", true}},
      {true, "de", {"en", "de"}, false, {"de", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_language_code(c.translate, c.intent, c.model, c.can_translate), c.expected) << c.intent;
  }
}

struct EvidenceCase {
  std::string selected;
  std::optional<std::string> handed;
  Languages model;
  bool translated;
  std::string expected;  // debug text
};

TEST(DeriveOutputLanguageEvidence, FirstMatchingRuleWins) {
  // Translation outranks a matching selection. A handed value of auto counts as none, so a
  // single-language model decides. A regional or related code still counts as the user's choice:
  // de-AT with de, nb with no.
  const std::vector<EvidenceCase> cases = {
      {"de", "de", {"de"}, true, "TranslatedToEnglish"},
      {"auto", std::nullopt, {"en"}, false, "ModelConstrained(\"en\")"},
      {"auto", std::nullopt, {"en", "de"}, false, "Unknown"},
      {"auto", "", {}, false, "Unknown"},
      {"auto", "auto", {"ja"}, false, "ModelConstrained(\"ja\")"},
      {"auto", "fr", {"en", "fr"}, false, "ModelConstrained(\"fr\")"},
      {"de-AT", "de", {"de", "en"}, false, "UserSelected(\"de\")"},
      {"nb", "no", {"no"}, false, "UserSelected(\"no\")"},
      {"de", "en", {"en"}, false, "ModelConstrained(\"en\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        evidence_debug_text(derive_output_language_evidence(c.selected, c.handed, c.model, c.translated)),
        c.expected)
        << c.selected << " / " << c.handed.value_or("<none>");
  }
}

}  // namespace
}  // namespace parlen
