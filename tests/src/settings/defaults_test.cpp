#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "src/app/app_version.h"
#include "src/settings/app_language.h"
#include "src/settings/defaults.h"
#include "src/settings/json_form.h"
#include "src/settings/settings_fields.h"

namespace parlen {
namespace {

TEST(DefaultSettings, HasSixtyTwoFieldsAndTheDefaultCollections) {
  const AppSettings settings = build_default_settings();
  size_t fields = 0;
  settings_fields::for_each_field(settings, [&](auto, const auto&, auto) { ++fields; });
  EXPECT_EQ(fields, 62u);
  EXPECT_EQ(settings_to_json_value(settings).size(), 62u);

  ASSERT_EQ(settings.bindings.size(), 3u);
  const ShortcutBinding& transcribe = settings.bindings.at("transcribe");
  EXPECT_EQ(transcribe.name, "Transcribe");
  EXPECT_EQ(transcribe.description, "Converts your speech into text.");
  EXPECT_EQ(transcribe.default_binding, "option+space");
  EXPECT_EQ(transcribe.current_binding, "option+space");
  EXPECT_EQ(settings.bindings.at("transcribe_with_post_process").current_binding, "option+shift+space");
  EXPECT_EQ(settings.bindings.at("cancel").current_binding, "escape");

  EXPECT_EQ(settings.post_process_providers.size(), 9u);
  ASSERT_EQ(settings.post_process_api_keys.size(), 9u);
  for (const auto& [id, key] : settings.post_process_api_keys) EXPECT_EQ(key, "") << id;
  ASSERT_EQ(settings.post_process_models.size(), 9u);
  for (const auto& [id, model] : settings.post_process_models)
    EXPECT_EQ(model, id == "apple_intelligence" ? "Apple Intelligence" : "") << id;
  ASSERT_EQ(settings.post_process_prompts.size(), 1u);
  EXPECT_EQ(settings.post_process_prompts[0].id, "default_improve_transcriptions");
  EXPECT_EQ(settings.post_process_prompts[0].name, "Improve Transcriptions");

  EXPECT_EQ(settings.settings_schema_version, 2u);
  EXPECT_EQ(settings.whats_new_last_seen_version, kAppVersion);
  EXPECT_EQ(settings.whats_new_last_seen_version, "0.3.1");
  EXPECT_EQ(settings.keyboard_implementation, KeyboardImplementation::QuiroKeys);
  EXPECT_EQ(settings.overlay_style, OverlayStyle::Live);
  EXPECT_FLOAT_EQ(settings.audio_feedback_volume, 1.0f);
  EXPECT_DOUBLE_EQ(settings.word_correction_threshold, 0.18);
}

TEST(DefaultSettings, ProvidersFollowTheTable) {
  const auto providers = build_default_post_process_providers();
  std::vector<std::string> ids;
  for (const auto& p : providers) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "zai", "openrouter", "anthropic", "groq", "cerebras",
                                           "apple_intelligence", "bedrock_mantle", "custom"}));
  for (const auto& p : providers) {
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.allow_base_url_edit, p.id == "custom");
    EXPECT_EQ(p.models_endpoint.has_value(), p.id != "apple_intelligence");
    if (p.models_endpoint) {
      EXPECT_EQ(*p.models_endpoint, "/models");
    }
    const bool no_structured = p.id == "anthropic" || p.id == "groq" || p.id == "custom";
    EXPECT_EQ(p.supports_structured_output, !no_structured);
    if (p.id == "custom") {
      EXPECT_EQ(p.base_url, "http://localhost:11434/v1");
    } else if (p.id != "apple_intelligence") {
      EXPECT_EQ(p.base_url.rfind("https://", 0), 0u);
    }
  }
  EXPECT_EQ(providers[7].label, "AWS Bedrock (Mantle)");
  EXPECT_EQ(providers[7].base_url, "https://bedrock-mantle.us-east-1.api.aws/v1");
}

TEST(DefaultSettings, PromptTextIsExact) {
  const std::string text = default_post_process_prompts()[0].prompt;
  EXPECT_EQ(text.size(), 934u);
  EXPECT_EQ(text.find("${output}"), text.rfind("${output}"));
  EXPECT_NE(text.find("${output}"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  EXPECT_EQ(text.rfind("<transcript>\n${output}\n</transcript>\n\n", 0), 0u);
  EXPECT_NE(text.find("(twenty-five \xE2\x86\x92 25,"), std::string::npos);
  EXPECT_NE(text.find("clean it up \xE2\x80\x94 do not answer it."), std::string::npos);
}

TEST(DefaultSettings, EveryCallBuildsNewValues) {
  AppSettings first = build_default_settings();
  first.bindings.at("cancel").current_binding = "x";
  first.post_process_api_keys["openai"] = "k";
  const AppSettings second = build_default_settings();
  EXPECT_EQ(second.bindings.at("cancel").current_binding, "escape");
  EXPECT_EQ(second.post_process_api_keys.at("openai"), "");
}

struct LocaleCase {
  std::map<std::string, std::string> env;
  std::string expected;
};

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
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(app_language_from_environment([&](const char* name) -> const char* {
                auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
              }),
              c.expected);
  }
}

}  // namespace
}  // namespace parlen
