/*
 * Checks where default settings come from and that no two calls share state, then checks how the
 * application language is derived from locale variables. The language tests pass their own lookup
 * function to app_language_from_environment, so they neither read nor change the real environment.
 */
#include <gtest/gtest.h>

#include <map>

#include "src/app/app_version.h"
#include "src/settings/app_language.h"
#include "src/settings/defaults.h"

namespace parlen {
namespace {

// Every default value is pinned by the golden files of the stored form (json_form_test.cpp);
// these tests check what those files cannot: where values come from and that they are fresh.

TEST(DefaultSettings, LastSeenVersionIsTheRunningVersion) {
  EXPECT_EQ(build_default_settings().whats_new_last_seen_version, kAppVersion);
}

// Edits one record and then builds another; a default map shared between calls would show the
// edits in the second.
TEST(DefaultSettings, EveryCallBuildsNewValues) {
  AppSettings first = build_default_settings();
  first.bindings.at("cancel").current_binding = "x";
  first.post_process_api_keys["openai"] = "k";
  const AppSettings second = build_default_settings();
  EXPECT_EQ(second.bindings.at("cancel").current_binding, "escape");
  EXPECT_EQ(second.post_process_api_keys.at("openai"), "");
}

// The variables that are set, and the language tag expected from them. A name missing from the map
// counts as unset, which differs from one set to an empty string.
struct LocaleCase {
  std::map<std::string, std::string> env;
  std::string expected;
};

// LC_ALL wins over LC_MESSAGES, and that over LANG; the first non-empty entry of LANGUAGE also
// wins over LANG. Empty variables are passed over. Encoding and modifier are cut off and the
// underscore becomes a hyphen, so ca_ES.UTF-8@valencia gives ca-ES. C, POSIX and text that is not
// UTF-8 give en.
TEST(AppLanguage, FollowsTheLocaleEnvironment) {
  const LocaleCase cases[] = {
      {{}, "en"},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt-BR"},
      {{{"LANG", "de_CH"}}, "de-CH"},
      {{{"LANG", "de-CH"}}, "de-CH"},
      {{{"LANG", "sr_RS@latin"}}, "sr-RS"},
      {{{"LANG", "ca_ES.UTF-8@valencia"}}, "ca-ES"},
      {{{"LANG", "C"}}, "en"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LANG", "POSIX"}}, "en"},
      {{{"LANG", ""}}, "en"},
      {{{"LANG", "fr_FR.UTF-8"}, {"LC_MESSAGES", "it_IT.UTF-8"}}, "it-IT"},
      {{{"LANG", "fr_FR"}, {"LC_MESSAGES", "it_IT"}, {"LC_ALL", "es_ES"}}, "es-ES"},
      {{{"LANG", "fr_FR"}, {"LC_ALL", ""}}, "fr-FR"},
      {{{"LANG", "fr_FR"}, {"LANGUAGE", "nl:en"}}, "nl"},
      {{{"LANG", "fr_FR"}, {"LANGUAGE", ":zh_TW:en"}}, "zh-TW"},
      {{{"LANG", "fr_FR"}, {"LANGUAGE", ""}}, "fr-FR"},
      {{{"LANG", "ja_JP.eucJP"}}, "ja-JP"},
      {{{"LANG", "\xff\xfe"}}, "en"},
      {{{"LANG",
         "\xC0\xA0"
         "de_DE"}},
       "en"},                                    // an overlong form is not UTF-8
      {{{"LANG", "\xED\xA0\x80.UTF-8"}}, "en"},  // nor is a surrogate
      {{{"LANG", "fr_CA.UTF-8@\xC3\xA9t\xC3\xA9"}}, "fr-CA"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Names the variables in a failure message, since the cases have no name of their own.
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    SCOPED_TRACE(shown);
    // The returned pointer refers to a string inside the case, which outlives the call.
    EXPECT_EQ(app_language_from_environment([&](const char* name) -> const char* {
                auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
              }),
              c.expected);
  }
}

}  // namespace
}  // namespace parlen
