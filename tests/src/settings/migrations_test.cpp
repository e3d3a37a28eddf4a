/*
 * Checks how stored settings JSON is turned into a usable AppSettings record. The table test
 * starts from one default record held both as JSON and as AppSettings, edits each side, passes the
 * JSON through repair_stored_settings and compares the record and the changed flag. Later tests
 * give the repair an empty object, a null pointer and an array, then call the provider sync and
 * the field salvage directly. Expectations start from build_default_settings, so they follow the
 * defaults when those change.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/settings/defaults.h"
#include "src/settings/json_form.h"
#include "src/settings/migrations.h"

namespace parlen {
namespace {

using nlohmann::json;

// A complete current record: nothing to migrate.
json current_record() {
  // Built by the serializer, not written out by hand, so a key missing from a case is missing only
  // because that case erased it.
  return settings_to_json_value(build_default_settings());
}

// The argument fills only current_binding. The stored default stays "option+space", so a case can
// tell a kept default from a refreshed one.
json binding_json(const std::string& keys) {
  return {{"id", "transcribe"},
          {"name", "Transcribe"},
          {"description", "Converts your speech into text."},
          {"default_binding", "option+space"},
          {"current_binding", keys}};
}

// Both edits start from the same defaults, so an empty `after` means the repair must end at the
// plain default record. The flag is checked apart from the record: "version 1 with a device" ends
// at the defaults and still counts as changed.
struct MigrationCase {
  const char* name;
  std::function<void(json&)> before;        // edits of the stored object
  std::function<void(AppSettings&)> after;  // expected edits of the default record
  bool changed;
};

TEST(SettingsMigrations, EachStepBeforeAndAfter) {
  const MigrationCase cases[] = {
      {"current record", [](json&) {}, [](AppSettings&) {}, false},
      {"onboarding absent, a model chosen",
       [](json& s) {
         // The step is triggered by the key's absence. With "small" chosen, onboarding counts as
         // done; the next case has no model and gets false.
         s.erase("onboarding_completed");
         s["selected_model"] = "small";
       },
       [](AppSettings& a) {
         a.selected_model = "small";
         a.onboarding_completed = true;
       },
       true},
      {"onboarding absent, no model", [](json& s) { s.erase("onboarding_completed"); },
       [](AppSettings& a) { a.onboarding_completed = false; }, true},
      {"release notes version absent", [](json& s) { s.erase("whats_new_last_seen_version"); },
       [](AppSettings& a) { a.whats_new_last_seen_version = ""; }, true},
      {"push_to_talk true",
       [](json& s) {
         // The newer key has to go first, since a present shortcut_activation wins over
         // push_to_talk, as a later case shows.
         s.erase("shortcut_activation");
         s["push_to_talk"] = true;
       },
       [](AppSettings& a) { a.shortcut_activation = ShortcutActivation::PushToTalk; }, true},
      {"push_to_talk false",
       [](json& s) {
         s.erase("shortcut_activation");
         s["push_to_talk"] = false;
       },
       [](AppSettings& a) { a.shortcut_activation = ShortcutActivation::Toggle; }, true},
      {"push_to_talk not a boolean",
       [](json& s) {
         // "yes" is not converted: the activation ends at its default and the record does not
         // count as changed, although the key is absent.
         s.erase("shortcut_activation");
         s["push_to_talk"] = "yes";
       },
       [](AppSettings&) {}, false},
      {"push_to_talk beside a present activation",
       [](json& s) {
         s["shortcut_activation"] = "toggle";
         s["push_to_talk"] = true;
       },
       [](AppSettings& a) { a.shortcut_activation = ShortcutActivation::Toggle; }, false},
      {"version 0 with a GPU index",
       [](json& s) {
         // A record without the key is taken as version 0. Both the index and "gpu" fall back to
         // their defaults.
         s.erase("settings_schema_version");
         s["transcribe_gpu_device"] = 1;
         s["transcribe_accelerator"] = "gpu";
       },
       [](AppSettings&) {}, true},
      {"version 0 with device 0 on cpu",
       [](json& s) {
         // Unlike "gpu" above, "cpu" outlives the step; only the device goes back to its default.
         s.erase("settings_schema_version");
         s["transcribe_gpu_device"] = 0;
         s["transcribe_accelerator"] = "cpu";
       },
       [](AppSettings& a) { a.transcribe_accelerator = TranscribeAcceleratorSetting::Cpu; }, true},
      {"version 0 with a device name on cpu",
       [](json& s) {
         // In a version 0 record even a device given by name is dropped.
         s.erase("settings_schema_version");
         s["transcribe_gpu_device"] = "Vulkan0";
         s["transcribe_accelerator"] = "cpu";
       },
       [](AppSettings& a) { a.transcribe_accelerator = TranscribeAcceleratorSetting::Cpu; }, true},
      {"version 1 with a device",
       [](json& s) {
         s["settings_schema_version"] = 1;
         s["transcribe_gpu_device"] = "Metal";
         s["transcribe_accelerator"] = "gpu";
       },
       [](AppSettings&) {}, true},
      {"version 2 with an integer device on gpu",
       [](json& s) {
         // The version is left as the serializer wrote it. An integer device is still reset here,
         // and "gpu" goes with it.
         s["transcribe_gpu_device"] = 1;
         s["transcribe_accelerator"] = "gpu";
       },
       [](AppSettings&) {}, true},
      {"version 2 with a named device on gpu",
       [](json& s) {
         // The same pair as in the version 1 case, but at the current version it is kept and
         // nothing is reported as changed.
         s["transcribe_gpu_device"] = "Metal";
         s["transcribe_accelerator"] = "gpu";
       },
       [](AppSettings& a) {
         a.transcribe_gpu_device = "Metal";
         a.transcribe_accelerator = TranscribeAcceleratorSetting::Gpu;
       },
       false},
      {"overlay hidden by position, style absent",
       [](json& s) {
         // With no style stored, position "none" carries the wish to hide the overlay: it becomes
         // style None, and the position becomes Bottom.
         s.erase("overlay_style");
         s["overlay_position"] = "none";
       },
       [](AppSettings& a) {
         a.overlay_style = OverlayStyle::None;
         a.overlay_position = OverlayPosition::Bottom;
       },
       true},
      {"overlay style absent", [](json& s) { s.erase("overlay_style"); },
       [](AppSettings& a) { a.overlay_style = OverlayStyle::Live; }, true},
      {"overlay hidden by position, style present",
       [](json& s) {
         // A stored style wins, so "none" hides nothing. The position reads as the default one,
         // without counting as a change.
         s["overlay_style"] = "minimal";
         s["overlay_position"] = "none";
       },
       [](AppSettings& a) { a.overlay_style = OverlayStyle::Minimal; }, false},
      {"bindings absent", [](json& s) { s.erase("bindings"); }, [](AppSettings&) {}, true},
      {"one custom binding",
       [](json& s) {
         // Replaces the whole map, so the other default bindings are missing and must be added
         // back, while the stored entry keeps both its shortcuts.
         s["bindings"] = json::object();
         s["bindings"]["transcribe"] = binding_json("ctrl+space");
       },
       [](AppSettings& a) {
         a.bindings["transcribe"].current_binding = "ctrl+space";
         a.bindings["transcribe"].default_binding = "option+space";
       },
       true},
      {"an earlier default shortcut stays as stored",
       [](json& s) { s["bindings"]["transcribe"] = binding_json("option+space"); },
       [](AppSettings& a) {
         a.bindings["transcribe"].current_binding = "option+space";
         a.bindings["transcribe"].default_binding = "option+space";
       },
       false},
      {"a binding of its own is kept", [](json& s) { s["bindings"]["mine"] = binding_json("f5"); },
       [](AppSettings& a) {
         // binding_json writes the id "transcribe" whatever the map key is, so a copy of that
         // entry gives the expected id, name and description.
         a.bindings["mine"] = a.bindings["transcribe"];
         a.bindings["mine"].current_binding = "f5";
         a.bindings["mine"].default_binding = "option+space";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json stored = current_record();
    c.before(stored);
    // Rebuilt for each case, so edits of one case cannot leak into the next.
    AppSettings expected = build_default_settings();
    c.after(expected);
    const RepairedSettings repaired = repair_stored_settings(&stored);
    EXPECT_EQ(repaired.settings, expected);
    EXPECT_EQ(repaired.changed, c.changed);
  }
}

TEST(SettingsMigrations, RecordWithoutAnyKeyTakesEveryStep) {
  const json empty = json::object();
  const RepairedSettings repaired = repair_stored_settings(&empty);
  AppSettings expected = build_default_settings();
  // The one difference from a fresh start: a record that lacks this key gets "", not the version
  // the defaults carry.
  expected.whats_new_last_seen_version = "";
  EXPECT_EQ(repaired.settings, expected);
  EXPECT_TRUE(repaired.changed);
}

TEST(SettingsMigrations, NoStoredValueGivesTheDefaultsUnmigrated) {
  // Null stands for no record at all. No migration runs, so the last seen version keeps its
  // default, yet the result is still reported as changed.
  const RepairedSettings repaired = repair_stored_settings(nullptr);
  EXPECT_EQ(repaired.settings, build_default_settings());
  EXPECT_TRUE(repaired.changed);
}

TEST(SettingsMigrations, PositionalRecordCountsAsHavingNoKeys) {
  // The array [2] is read as an object with no keys, so the result matches that of the empty
  // object above.
  const json positional = json::array({2});
  AppSettings expected = build_default_settings();
  expected.whats_new_last_seen_version = "";
  EXPECT_EQ(repair_stored_settings(&positional).settings, expected);
}

TEST(ProviderSync, BringsProvidersKeysAndModelsInLine) {
  AppSettings settings = build_default_settings();
  auto& providers = settings.post_process_providers;
  // Must come before the insert below, which would shift the default order that index 6 relies on.
  providers.erase(providers.begin() + 6);  // apple_intelligence
  providers[0].supports_structured_output = false;
  providers[0].label = "My OpenAI";
  providers.back().base_url = "http://192.168.1.9:8080/v1";  // the user's own server
  providers.insert(providers.begin() + 1,
                   PostProcessProvider{"mine", "Mine", "http://m", true, std::nullopt, false});
  settings.post_process_api_keys.erase("apple_intelligence");
  settings.post_process_api_keys["openai"] = "sk-1";
  settings.post_process_models.erase("groq");
  settings.post_process_models["apple_intelligence"] = "";
  settings.post_process_models["openai"] = "gpt-x";

  EXPECT_TRUE(sync_default_post_process_providers(settings));
  // Nine defaults, less one erased, plus "mine", plus the one the sync adds back: 10.
  ASSERT_EQ(providers.size(), 10u);
  EXPECT_EQ(providers[0].id, "openai");
  // The sync restores the capability flag but leaves the label the user may have edited.
  EXPECT_TRUE(providers[0].supports_structured_output);
  EXPECT_EQ(providers[0].label, "My OpenAI");
  EXPECT_EQ(providers[1].id, "mine");
  // A missing provider is appended at the end, not put back at index 6. The edited last default
  // therefore sits at index 8.
  EXPECT_EQ(providers.back().id, "apple_intelligence");
  EXPECT_EQ(providers[8].base_url, "http://192.168.1.9:8080/v1");
  EXPECT_EQ(settings.post_process_api_keys.at("apple_intelligence"), "");
  EXPECT_EQ(settings.post_process_api_keys.at("openai"), "sk-1");
  EXPECT_EQ(settings.post_process_models.at("groq"), "");
  // An empty model is filled in for this provider, while the missing "groq" entry above just
  // becomes "".
  EXPECT_EQ(settings.post_process_models.at("apple_intelligence"), "Apple Intelligence");
  EXPECT_EQ(settings.post_process_models.at("openai"), "gpt-x");

  // A second run finds nothing to do. That holds for a non-empty model of the user's too: "other"
  // is neither replaced nor reported.
  EXPECT_FALSE(sync_default_post_process_providers(settings));
  settings.post_process_models["apple_intelligence"] = "other";
  EXPECT_FALSE(sync_default_post_process_providers(settings));
  EXPECT_EQ(settings.post_process_models.at("apple_intelligence"), "other");
}

TEST(SettingsSalvage, KeepsEveryReadableMember) {
  json stored = current_record();
  stored["paste_delay_ms"] = -5;
  stored["paste_method"] = "direct";
  // A member of the wrong type takes its default as a whole, here the full default bindings map.
  stored["bindings"] = json::array();
  stored["unknown_key"] = 1;
  const AppSettings salvaged = salvage_settings(stored);
  AppSettings expected = build_default_settings();
  // The single readable edit is all that differs from the defaults: the bad delay, the bad
  // bindings and the unknown key leave no trace.
  expected.paste_method = PasteMethod::Direct;
  EXPECT_EQ(salvaged, expected);
}

}  // namespace
}  // namespace parlen
