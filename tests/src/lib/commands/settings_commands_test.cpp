// The settings-change commands through the application's dispatch: the value stored for each
// argument (fallbacks included), the events sent, and the refusals that leave the settings alone.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/utf8.h"
#include "platform/fake/shell/fake_shell.h"
#include "platform/fake/tray/fake_tray.h"
#include "platform/linux/autostart/xdg_autostart.h"
#include "platform/session/desktop_session.h"
#include "src/lib/commands/settings_commands.h"
#include "src/lib/desktop/main_window.h"
#include "src/lib/env_switches.h"
#include "src/overlay/overlay.h"
#include "src/settings/enum_names.h"
#include "src/tray/tray.h"
#include "src/utils/log_service.h"
#include "tests/src/lib/commands/command_fixture.h"
#include "tests/src/managers/history/log_capture.h"

namespace parlen::testing_commands {
namespace {

using nlohmann::ordered_json;

// Sends settings commands by name with a JSON body, then reads back what each one left behind: the
// stored settings, the events, the log lines, or the state of the fake window, tray and login
// entry. Most tests are tables whose rows pair a body with a reader and an expected text, run by
// one loop. Rows share one fixture, so a later row starts from what an earlier one stored, and
// some tables depend on that order. PATH, the overlay flag and the log flag belong to the whole
// process, so a test that changes them must leave them usable for the next.
struct StoredCase {
  const char* command;
  const char* body;
  // Reads one field out of the settings as text. The expected text must be spelled as this reader
  // prints it: std::to_string gives a floating-point value six decimals, so a volume of 3 is
  // expected as 3.000000 and a threshold of 0.25 as 0.250000.
  std::function<std::string(const AppSettings&)> stored;
  const char* expected;
};

// Gives boolean fields a text form, so that they fit the same string comparison as names, numbers
// and paths.
std::string text(bool value) {
  return value ? "true" : "false";
}

class SettingsCommands : public CommandFixture {};

TEST_F(SettingsCommands, StoreTheFieldEachCommandNames) {
  // The activation is accepted in two forms, a plain name and an object with the name as its key
  // and null as its value. The languages no-such-language and xx-nowhere are stored as they come,
  // since these commands do not check them against a list. The script path with a space and a
  // semicolon must come back unchanged.
  const StoredCase cases[] = {
      {"change_shortcut_activation_setting", R"({"activation": "toggle"})",
       [](const AppSettings& s) { return std::string(stored_name(s.shortcut_activation)); }, "toggle"},
      {"change_shortcut_activation_setting", R"({"activation": {"push_to_talk": null}})",
       [](const AppSettings& s) { return std::string(stored_name(s.shortcut_activation)); }, "push_to_talk"},
      {"change_hold_threshold_ms_setting", R"({"ms": 750})",
       [](const AppSettings& s) { return std::to_string(s.hold_threshold_ms); }, "750"},
      {"change_audio_feedback_setting", R"({"enabled": true})",
       [](const AppSettings& s) { return text(s.audio_feedback); }, "true"},
      {"change_audio_feedback_volume_setting", R"({"volume": 3})",
       [](const AppSettings& s) { return std::to_string(s.audio_feedback_volume); }, "3.000000"},
      {"change_audio_feedback_volume_setting", R"({"volume": 0})",
       [](const AppSettings& s) { return std::to_string(s.audio_feedback_volume); }, "0.000000"},
      {"change_sound_theme_setting", R"({"theme": "pop"})",
       [](const AppSettings& s) { return std::string(stored_name(s.sound_theme)); }, "pop"},
      {"change_translate_to_english_setting", R"({"enabled": true})",
       [](const AppSettings& s) { return text(s.translate_to_english); }, "true"},
      {"change_selected_language_setting", R"({"language": "no-such-language"})",
       [](const AppSettings& s) { return s.selected_language; }, "no-such-language"},
      {"change_overlay_position_setting", R"({"position": "top"})",
       [](const AppSettings& s) { return std::string(stored_name(s.overlay_position)); }, "top"},
      {"change_overlay_style_setting", R"({"style": "none"})",
       [](const AppSettings& s) { return std::string(stored_name(s.overlay_style)); }, "none"},
      {"change_word_correction_threshold_setting", R"({"threshold": 0.25})",
       [](const AppSettings& s) { return std::to_string(s.word_correction_threshold); }, "0.250000"},
      {"change_extra_recording_buffer_setting", R"({"ms": 120})",
       [](const AppSettings& s) { return std::to_string(s.extra_recording_buffer_ms); }, "120"},
      {"change_paste_delay_ms_setting", R"({"ms": 5})",
       [](const AppSettings& s) { return std::to_string(s.paste_delay_ms); }, "5"},
      {"change_paste_delay_after_ms_setting", R"({"ms": 6})",
       [](const AppSettings& s) { return std::to_string(s.paste_delay_after_ms); }, "6"},
      {"change_reliable_paste_setting", R"({"enabled": true})",
       [](const AppSettings& s) { return text(s.reliable_paste); }, "true"},
      {"change_paste_method_setting", R"({"method": "external_script"})",
       [](const AppSettings& s) { return std::string(stored_name(s.paste_method)); }, "external_script"},
      {"change_typing_tool_setting", R"({"tool": "xdotool"})",
       [](const AppSettings& s) { return std::string(stored_name(s.typing_tool)); }, "xdotool"},
      {"change_external_script_path_setting", R"({"path": "/opt/paste it; rm -rf ~"})",
       [](const AppSettings& s) { return s.external_script_path.value_or("<none>"); },
       "/opt/paste it; rm -rf ~"},
      {"change_external_script_path_setting", R"({"path": null})",
       [](const AppSettings& s) { return s.external_script_path.value_or("<none>"); }, "<none>"},
      {"change_external_script_path_setting", R"({})",
       [](const AppSettings& s) { return s.external_script_path.value_or("<none>"); }, "<none>"},
      {"change_clipboard_handling_setting", R"({"handling": "copy_to_clipboard"})",
       [](const AppSettings& s) { return std::string(stored_name(s.clipboard_handling)); },
       "copy_to_clipboard"},
      {"change_auto_submit_setting", R"({"enabled": true})",
       [](const AppSettings& s) { return text(s.auto_submit); }, "true"},
      {"change_auto_submit_key_setting", R"({"key": "ctrl_enter"})",
       [](const AppSettings& s) { return std::string(stored_name(s.auto_submit_key)); }, "ctrl_enter"},
      {"change_experimental_enabled_setting", R"({"enabled": true})",
       [](const AppSettings& s) { return text(s.experimental_enabled); }, "true"},
      {"change_mute_while_recording_setting", R"({"enabled": true})",
       [](const AppSettings& s) { return text(s.mute_while_recording); }, "true"},
      {"change_append_trailing_space_setting", R"({"enabled": true})",
       [](const AppSettings& s) { return text(s.append_trailing_space); }, "true"},
      {"change_type_newlines_setting", R"({"enabled": true})",
       [](const AppSettings& s) { return text(s.type_newlines); }, "true"},
      {"change_lazy_stream_close_setting", R"({"enabled": true})",
       [](const AppSettings& s) { return text(s.lazy_stream_close); }, "true"},
      {"change_vad_enabled_setting", R"({"enabled": false})",
       [](const AppSettings& s) { return text(s.vad_enabled); }, "false"},
      {"change_filler_word_removal_enabled_setting", R"({"enabled": false})",
       [](const AppSettings& s) { return text(s.filler_word_removal_enabled); }, "false"},
      {"change_app_language_setting", R"({"language": "xx-nowhere"})",
       [](const AppSettings& s) { return s.app_language; }, "xx-nowhere"},
      {"change_theme_setting", R"({"theme": "dark"})",
       [](const AppSettings& s) { return std::string(stored_name(s.theme)); }, "dark"},
      {"change_show_tray_icon_setting", R"({"enabled": false})",
       [](const AppSettings& s) { return text(s.show_tray_icon); }, "false"},
  };
  for (const auto& c : cases) {
    // The body is part of the trace because several commands have more than one row, and the
    // command name alone would not tell which one failed.
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    // Every row starts with a script path in place, so that the null and the missing path have
    // something to clear. Without this the row with the empty body would find the path already
    // cleared by the row before it, and would pass even if the command did nothing.
    change([](AppSettings& s) { s.external_script_path = "/previous"; });
    const Answer answer = call(c.command, c.body);
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    // A successful change answers with null; the new value has to be read from the settings.
    EXPECT_EQ(answer.value, ordered_json(nullptr));
    EXPECT_EQ(c.stored(settings()), c.expected);
  }
}

// An unknown name stores the field's fallback, replacing a value that was not the fallback,
// and says so; "none" is the overlay position older settings hid the overlay with, taken as
// bottom without a word.
TEST_F(SettingsCommands, UnknownNamesStoreTheFallbackAndSaySo) {
  struct FallbackCase {
    const char* command;
    const char* body;
    std::function<void(AppSettings&)> before;  // a value other than the fallback
    std::function<std::string(const AppSettings&)> stored;
    const char* fallback;
    const char* warning;  // null: none
  };
  // Names are matched with their case: Pop, Dark and CTRL_V differ from valid names in nothing
  // else and still fall back. For CTRL_V the fallback is ctrl_v itself, so the stored value alone
  // could not show that the name was turned down; the expected warning does.
  const FallbackCase cases[] = {
      {"change_sound_theme_setting", R"({"theme": "Pop"})",
       [](AppSettings& s) { s.sound_theme = SoundTheme::Pop; },
       [](const AppSettings& s) { return std::string(stored_name(s.sound_theme)); }, "marimba",
       "Invalid sound theme 'Pop', defaulting to marimba"},
      {"change_theme_setting", R"({"theme": "Dark"})", [](AppSettings& s) { s.theme = Theme::Dark; },
       [](const AppSettings& s) { return std::string(stored_name(s.theme)); }, "system",
       "Invalid theme 'Dark', defaulting to system"},
      {"change_overlay_position_setting", R"({"position": "middle"})",
       [](AppSettings& s) { s.overlay_position = OverlayPosition::Top; },
       [](const AppSettings& s) { return std::string(stored_name(s.overlay_position)); }, "bottom",
       "Invalid overlay position 'middle', defaulting to bottom"},
      {"change_overlay_position_setting", R"({"position": "none"})",
       [](AppSettings& s) { s.overlay_position = OverlayPosition::Top; },
       [](const AppSettings& s) { return std::string(stored_name(s.overlay_position)); }, "bottom", nullptr},
      {"change_overlay_style_setting", R"({"style": "sparkly"})",
       [](AppSettings& s) { s.overlay_style = OverlayStyle::Live; },
       [](const AppSettings& s) { return std::string(stored_name(s.overlay_style)); }, "minimal",
       "Invalid overlay style 'sparkly', defaulting to minimal"},
      {"change_paste_method_setting", R"({"method": "CTRL_V"})",
       [](AppSettings& s) { s.paste_method = PasteMethod::Direct; },
       [](const AppSettings& s) { return std::string(stored_name(s.paste_method)); }, "ctrl_v",
       "Invalid paste method 'CTRL_V', defaulting to ctrl_v"},
      {"change_typing_tool_setting", R"({"tool": "wat"})",
       [](AppSettings& s) { s.typing_tool = TypingTool::Xdotool; },
       [](const AppSettings& s) { return std::string(stored_name(s.typing_tool)); }, "auto",
       "Invalid typing tool 'wat', defaulting to auto"},
      {"change_clipboard_handling_setting", R"({"handling": "keep"})",
       [](AppSettings& s) { s.clipboard_handling = ClipboardHandling::CopyToClipboard; },
       [](const AppSettings& s) { return std::string(stored_name(s.clipboard_handling)); }, "dont_modify",
       "Invalid clipboard handling 'keep', defaulting to dont_modify"},
      {"change_auto_submit_key_setting", R"({"key": "shift_enter"})",
       [](AppSettings& s) { s.auto_submit_key = AutoSubmitKey::CtrlEnter; },
       [](const AppSettings& s) { return std::string(stored_name(s.auto_submit_key)); }, "enter",
       "Invalid auto submit key 'shift_enter', defaulting to enter"},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    // Puts the field on a value that is not the fallback, so that the command has something to
    // replace.
    change(c.before);
    // Guards the row itself: if the starting value were already the fallback, the comparison after
    // the call would pass even when the command had stored nothing.
    ASSERT_NE(c.stored(settings()), c.fallback);
    // Made anew for each row and after the starting value is stored, so that a warning from an
    // earlier row cannot stand in for this one's.
    LogCapture log;
    const Answer answer = call(c.command, c.body);
    // An unknown name is not an error for these commands: the call succeeds, and the log line is
    // the sign that another value was stored.
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(c.stored(settings()), c.fallback);
    const std::vector<std::string> lines = log.lines();
    if (c.warning) {
      EXPECT_TRUE(log.has({"[WARN][parlen_app_lib::shortcut] ", c.warning}))
          << ::testing::PrintToString(lines);
    } else {
      // The text looked for is that of the overlay position because its row with none is the one
      // row without a warning. A further row with a null warning for another setting would need
      // its own text here, or this check would pass whatever was logged.
      EXPECT_FALSE(log.has({"Invalid overlay position"})) << ::testing::PrintToString(lines);
    }
  }
}

struct EventCase {
  const char* command;
  const char* body;
  const char* setting;
  // Kept as JSON and not as text, so that the boolean true and the string "true" count as
  // different payloads.
  ordered_json value;
};

TEST_F(SettingsCommands, AnnounceTheFieldsThePagesFollow) {
  // The two version rows show the trimming. In the second one the backslashes are doubled, so the
  // JSON parser decodes the escapes: it takes four hex digits after the u, reads a no-break space
  // followed by 0.4.0, and then an ideographic space and a newline. What remains after trimming is
  // 0.4.0.
  const EventCase cases[] = {
      {"change_start_hidden_setting", R"({"enabled": true})", "start_hidden", true},
      {"change_autostart_setting", R"({"enabled": false})", "autostart_enabled", false},
      {"change_debug_mode_setting", R"({"enabled": false})", "debug_mode", false},
      {"change_show_whats_new_on_update_setting", R"({"enabled": false})", "show_whats_new_on_update", false},
      {"change_whats_new_last_seen_version_setting", R"({"version": "  0.3.1 "})",
       "whats_new_last_seen_version", "0.3.1"},
      {"change_whats_new_last_seen_version_setting", "{\"version\": \"\\u00a00.4.0\\u3000\\n\"}",
       "whats_new_last_seen_version", "0.4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The events of earlier rows would otherwise add up, and the count of one below would fail
    // from the second row on.
    app_->clear_events();
    ASSERT_TRUE(call(c.command, c.body).ok);
    const auto events = app_->events_named("settings-changed");
    // Stops the test here when the count is wrong, because the next line reads the first element.
    ASSERT_EQ(events.size(), 1u);
    // An ordered_json object compares its keys in order too, so setting has to come before value.
    EXPECT_EQ(events[0].payload, (ordered_json{{"setting", c.setting}, {"value", c.value}}));
  }
  // The loop checks what was sent; this checks that the trimmed version is also what was stored,
  // by the last row that set it.
  EXPECT_EQ(settings().whats_new_last_seen_version, "0.4.0");
}

// Looks at the whole event list and not at one event name, so an event of whatever name sent by
// these two commands fails the test.
TEST_F(SettingsCommands, QuietFieldsSendNothing) {
  for (const char* command : {"change_audio_feedback_setting", "change_vad_enabled_setting"}) {
    app_->clear_events();
    ASSERT_TRUE(call(command, R"({"enabled": true})").ok);
    EXPECT_TRUE(app_->events().empty()) << command;
  }
}

TEST_F(SettingsCommands, ThemeChangeTellsEveryWindow) {
  // The payload of this event is the bare theme name, unlike settings-changed, which carries an
  // object with the setting and its value.
  ASSERT_TRUE(call("change_theme_setting", R"({"theme": "dark"})").ok);
  const auto events = app_->events_named("theme-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, ordered_json("dark"));
}

// The desktop a settings change reaches, as a desktop start sets it up: the main window and the
// overlay panel over the fake shell, the tray icon over the fake tray, and the login item as the
// XDG autostart entry, here in the test's folder.
class SettingsReachTheDesktop : public CommandFixture {
 protected:
  // Replaces the base fixture's application with one that has the desktop parts, on the same data
  // folder. The order counts: the shell is handed over before the window and the overlay are
  // built, and the tray host before the icon is created. A failed ASSERT here keeps the test body
  // from running on a half-built desktop.
  void SetUp() override {
    CommandFixture::SetUp();
    entry_ = dir_ / "autostart" / "com.parlen.desktop.desktop";
    // Jobs run inline so that a command's effects are in place when the call returns; the table
    // below looks at them at once, without waiting. The two open windows carry the same names as
    // the ones looked up in the fake shell.
    app_ = std::make_shared<InMemoryAppHandle>(
        InMemoryAppHandle::Options{.data_dir = dir_,
                                   .resources_dir = std::filesystem::path(PARLEN_RESOURCES_DIR).parent_path(),
                                   .run_jobs_inline = true,
                                   .open_windows = {"main", "recording_overlay"}});
    // The monitor is set before the overlay is created, and overlay_at computes the expected
    // places from this same list, so both sides work with one geometry.
    shell_->set_monitors({platform::shell::Monitor{0, 0, 1920, 1080, 0, 1040, 1.0, true}});
    // The application gets the fake as the plain shell interface, while shell_ keeps the fake's
    // own type, which the checks need for fake_window.
    app_->manage(std::shared_ptr<platform::shell::Shell>(shell_));
    ASSERT_TRUE(build_main_window(*app_));
    create_recording_overlay(*app_);
    // panel_at follows this pointer without a check, so a missing panel has to stop the test here.
    ASSERT_NE(shell_->fake_window("recording_overlay"), nullptr);
    // The host is given the record and the fixture keeps it as well, so what the host notes down
    // can be read through tray_.
    app_->manage(
        std::shared_ptr<platform::tray::TrayHost>(std::make_shared<platform::tray::FakeTrayHost>(tray_)));
    ASSERT_TRUE(create_tray_icon(*app_, {}));
    refresh_tray(*app_);
    app_->manage(std::shared_ptr<platform::autostart::Autostart>(
        platform::autostart::create_xdg_autostart(entry_, "/usr/bin/parlen")));
  }

  // Turns the theme of the main window into the names the command bodies use. The window is asked
  // and not the settings, so a theme that is stored but not applied shows up.
  std::string main_theme() {
    switch (shell_->fake_window("main")->theme()) {
      case platform::shell::Theme::System:
        return "system";
      case platform::shell::Theme::Light:
        return "light";
      case platform::shell::Theme::Dark:
        return "dark";
    }
    // Reached only with a value outside the three enumerators; it gives the function a result on
    // that path as well.
    return "?";
  }
  // Uses the quit entry as a probe for the menu's language: the entry is found by its id, which
  // stays the same while its text follows the language. A menu without the entry gives a text of
  // its own, so the failure message says what is missing.
  std::string tray_quit_text() const {
    for (const auto& entry : tray_->menu)
      if (entry.id == "quit") return entry.text;
    return "(no quit entry)";
  }
  // A panel without a position reads "(nowhere)", which keeps it apart from one placed at the
  // origin. Inside this class the name hides the free function that takes a bool.
  static std::string text(const std::optional<platform::shell::Position>& at) {
    return at ? std::to_string(at->x) + "," + std::to_string(at->y) : "(nowhere)";
  }
  std::string panel_at() { return text(shell_->fake_window("recording_overlay")->position()); }
  // Computes the expected place with overlay_position_on instead of written-out coordinates, so
  // the rows compare the panel with the placement rule. It reads only the monitor list and the
  // argument, so it can be called before a command has run.
  std::string overlay_at(OverlayPosition where) const {
    return text(overlay_position_on(shell_->monitors(), std::nullopt, where, 256, 50));
  }

  // Shared with the application, which SetUp hands the same object, so the fixture sees each
  // window change directly.
  std::shared_ptr<platform::shell::FakeShell> shell_ = std::make_shared<platform::shell::FakeShell>();
  std::shared_ptr<platform::tray::FakeTrayRecord> tray_ = std::make_shared<platform::tray::FakeTrayRecord>();
  std::filesystem::path entry_;  // the login item's desktop entry
};

// Each change shows at once where the user sees it: the window's theme, the login item, the
// tray icon and its menu's language, the overlay panel's place.
TEST_F(SettingsReachTheDesktop, EachChangeIsAppliedWhereItShows) {
  struct SideEffectCase {
    const char* command;
    const char* body;
    std::function<void()> before;  // may be empty
    // Looks at the desktop part the command should have changed and gives its state as text, so
    // that windows, files and tray entries fit one comparison.
    std::function<std::string()> seen;
    std::string expected;
  };
  // The presence of the file is the evidence for the login item; its content is not looked at.
  auto entry = [this] { return std::filesystem::exists(entry_) ? "entry" : "no entry"; };
  auto tray = [this] { return tray_->visible ? "shown" : "hidden"; };
  // The order of the rows matters, as each starts from the state the one before it left. The
  // misspelt Dark has to move the window from light to system, the second autostart row needs the
  // entry the first one made, and the last row needs the panel at the bottom to see it move to the
  // top.
  const SideEffectCase cases[] = {
      {"change_theme_setting", R"({"theme": "dark"})", {}, [&] { return main_theme(); }, "dark"},
      {"change_theme_setting", R"({"theme": "light"})", {}, [&] { return main_theme(); }, "light"},
      {"change_theme_setting", R"({"theme": "Dark"})", {}, [&] { return main_theme(); }, "system"},
      {"change_autostart_setting", R"({"enabled": true})", {}, entry, "entry"},
      {"change_autostart_setting", R"({"enabled": false})", {}, entry, "no entry"},
      {"change_show_tray_icon_setting", R"({"enabled": false})", {}, tray, "hidden"},
      {"change_show_tray_icon_setting", R"({"enabled": true})", {}, tray, "shown"},
      {"change_app_language_setting",
       R"({"language": "de"})",
       {},
       [&] { return tray_quit_text(); },
       "Beenden"},
      {"change_app_language_setting",
       R"({"language": "xx-nowhere"})",
       {},
       [&] { return tray_quit_text(); },
       "Quit"},
      {"change_overlay_position_setting",
       R"({"position": "top"})",
       {},
       [&] { return panel_at(); },
       overlay_at(OverlayPosition::Top)},
      {"change_overlay_position_setting",
       R"({"position": "none"})",
       {},
       [&] { return panel_at(); },
       overlay_at(OverlayPosition::Bottom)},
      // The position stored behind the panel's back: the style change moves the panel to it.
      {"change_overlay_style_setting", R"({"style": "live"})",
       [&] { change([](AppSettings& s) { s.overlay_position = OverlayPosition::Top; }); },
       [&] { return panel_at(); }, overlay_at(OverlayPosition::Top)},
  };
  // If the top and the bottom gave the same place, the position rows would pass without the panel
  // having moved.
  ASSERT_NE(overlay_at(OverlayPosition::Top), overlay_at(OverlayPosition::Bottom));
  for (const SideEffectCase& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    // Calling an empty std::function throws, so rows without a preparation are passed over.
    if (c.before) c.before();
    const Answer answer = call(c.command, c.body);
    // Ends the whole table on a refused call, since the following rows build on its effect.
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(c.seen(), c.expected);
  }
}

TEST_F(SettingsCommands, OverlayStyleDrivesTheOverlayEventsFlag) {
  ASSERT_TRUE(call("change_overlay_style_setting", R"({"style": "none"})").ok);
  EXPECT_FALSE(OVERLAY_EVENTS_ENABLED.load());
  // An unknown style is stored as minimal, which is not none, so the flag has to come back on. As
  // the last step it also leaves this process-wide flag on for the tests that follow.
  ASSERT_TRUE(call("change_overlay_style_setting", R"({"style": "bogus"})").ok);
  EXPECT_TRUE(OVERLAY_EVENTS_ENABLED.load());
}

TEST_F(SettingsCommands, DebugModeSwitchesTheDebugOutputs) {
  ASSERT_TRUE(call("change_debug_mode_setting", R"({"enabled": true})").ok);
  EXPECT_TRUE(log::DEBUG_LOG_FORWARDING.load());
  // Switching off second proves that the flag follows the setting in both directions, and leaves
  // it off when the test ends.
  ASSERT_TRUE(call("change_debug_mode_setting", R"({"enabled": false})").ok);
  EXPECT_FALSE(log::DEBUG_LOG_FORWARDING.load());
}

TEST_F(SettingsCommands, RefusedArgumentsChangeNothing) {
  // A value planted as a marker: if one of the refused calls stored something, 321 would be gone
  // at the end.
  change([](AppSettings& s) { s.hold_threshold_ms = 321; });
  // One body for each way the number can be wrong: below zero, with a fraction, and not there at
  // all.
  for (const char* body : {R"({"ms": -5})", R"({"ms": 1.5})", "{}"}) {
    const Answer answer = call("change_hold_threshold_ms_setting", body);
    EXPECT_FALSE(answer.ok) << body;
  }
  // The full text is checked once; it names the argument, the command, the value received and the
  // type expected.
  EXPECT_EQ(call("change_hold_threshold_ms_setting", R"({"ms": -5})").value,
            "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid value: integer `-5`, "
            "expected u64");
  // A wrong activation name is refused, where an unknown theme or paste method is replaced by a
  // fallback. Toggle differs from the valid toggle by its capital letter only.
  EXPECT_FALSE(call("change_shortcut_activation_setting", R"({"activation": "Toggle"})").ok);
  EXPECT_EQ(settings().hold_threshold_ms, 321u);
  EXPECT_EQ(settings().shortcut_activation, ShortcutActivation::HoldOrToggle);
}

// Takes the branch that fits the environment the tests run in, so a single run covers either the
// locked or the unlocked case, not both.
TEST_F(SettingsCommands, UpdateChecksFollowTheEnvironmentLock) {
  // The application and the fixture have to agree on the lock first; otherwise the wrong branch
  // would run and its failures would mislead.
  ASSERT_EQ(updater_disabled_by_env(), updates_locked_here());
  if (updates_locked_here()) {
    app_->clear_events();
    const Answer answer = call("change_update_checks_setting", R"({"enabled": false})");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, commands::kUpdateChecksLockedText);
    // A refused change must not be announced, or the pages would show a value that was not stored.
    EXPECT_TRUE(app_->events_named("settings-changed").empty());
  } else {
    ASSERT_TRUE(call("change_update_checks_setting", R"({"enabled": false})").ok);
    EXPECT_FALSE(settings().update_checks_enabled);
    ASSERT_EQ(app_->events_named("settings-changed").size(), 1u);
  }
}

// Without a desktop session to judge by, typing tools are the executable files of their names
// on the PATH, in a fixed order.
TEST_F(SettingsCommands, TypingToolsOfThisPlatformAreTheOnesOnThePath) {
  const std::filesystem::path bin = dir_ / "bin";
  const std::filesystem::path more = dir_ / "more bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(more / "dotool");  // a folder, not a tool
  // The file is written first and gets its permissions afterwards, so it can end up without the
  // right to be written or executed.
  auto make = [](const std::filesystem::path& file, std::filesystem::perms perms) {
    std::ofstream(file) << "#!/bin/sh\n";
    std::filesystem::permissions(file, perms);
  };
  const auto executable = std::filesystem::perms::owner_all;
  make(bin / "xdotool", executable);
  make(more / "wtype", executable);
  make(bin / "kwtype", std::filesystem::perms::owner_read);  // not executable
  make(bin / "ydotoold", executable);                        // the daemon, not the tool
  const char* saved = std::getenv("PATH");
  // Copied into a string at once, because the pointer from getenv may no longer be valid after the
  // setenv calls below.
  const std::string previous = saved ? saved : "";
  // The list has an empty element between the two folders and a space in the second one's name;
  // neither may keep the search from reaching wtype.
  setenv("PATH", (bin.string() + "::" + more.string()).c_str(), 1);
  const Answer answer = call("get_available_typing_tools");
  setenv("PATH", "", 1);
  const Answer none = call("get_available_typing_tools");
  // Restored before the checks, with both answers already taken, so the rest of the process does
  // not run on the test's PATH.
  setenv("PATH", previous.c_str(), 1);
  // The folder with xdotool comes first on the PATH, yet wtype is listed first: the order is that
  // of the tools, not of the folders.
  EXPECT_EQ(answer.value, ordered_json::array({"auto", "wtype", "xdotool"}));
  // The entry auto needs no program and is offered even when nothing can be found.
  EXPECT_EQ(none.value, ordered_json::array({"auto"}));
}

// In a desktop session only the tools that reach the focused application there are offered:
// xdotool types into X11 windows only, wtype needs the compositor's virtual keyboard.
TEST_F(SettingsCommands, TypingToolsOfferedAreTheOnesThatWorkInTheSession) {
  const std::filesystem::path bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  // Both tools are present in every case, so a difference between the answers can come only from
  // the session.
  for (const char* tool : {"wtype", "xdotool"}) {
    std::ofstream(bin / tool) << "#!/bin/sh\n";
    std::filesystem::permissions(bin / tool, std::filesystem::perms::owner_all);
  }
  struct Case {
    const char* what;
    platform::session::DesktopSession session;
    ordered_json offered;
  };
  platform::session::DesktopSession x11;
  x11.kind = platform::session::SessionKind::X11;
  x11.x_display = ":0";
  platform::session::DesktopSession sway;
  sway.kind = platform::session::SessionKind::Wayland;
  sway.wayland_display = "wayland-1";
  sway.virtual_keyboard = true;
  // The same session with an X display added: that one field is what brings xdotool into the
  // answer.
  platform::session::DesktopSession sway_with_xwayland = sway;
  sway_with_xwayland.x_display = ":1";
  // The virtual keyboard stays unset here, so wtype is left out although it is on the PATH, and
  // the X display lets xdotool in.
  platform::session::DesktopSession gnome;
  gnome.kind = platform::session::SessionKind::Wayland;
  gnome.wayland_display = "wayland-0";
  gnome.current_desktop = "GNOME";
  gnome.x_display = ":0";
  const Case cases[] = {
      {"X11", x11, ordered_json::array({"auto", "xdotool"})},
      {"sway without XWayland", sway, ordered_json::array({"auto", "wtype"})},
      {"sway with XWayland", sway_with_xwayland, ordered_json::array({"auto", "wtype", "xdotool"})},
      {"GNOME, no virtual keyboard", gnome, ordered_json::array({"auto", "xdotool"})},
  };
  const char* saved = std::getenv("PATH");
  const std::string previous = saved ? saved : "";
  // Holds the test's folder alone, so tools installed on the machine cannot change the answers.
  setenv("PATH", bin.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row hands over its own session, which has to take the place of the previous row's for
    // the answer to change.
    app_->manage(std::make_shared<platform::session::DesktopSession>(c.session));
    EXPECT_EQ(call("get_available_typing_tools").value, c.offered);
  }
  setenv("PATH", previous.c_str(), 1);
}

TEST_F(SettingsCommands, AFailedSaveIsTheCallsError) {
  // The settings file replaced by a folder: the store cannot write it.
  (void)settings();
  // The file has to go first, as a folder cannot be created under a name that a file holds.
  std::filesystem::remove(dir_ / "settings_store.json");
  // The inner folder keeps the outer one from being empty, so a plain remove cannot clear it out
  // of the way.
  std::filesystem::create_directories(dir_ / "settings_store.json" / "blocker");
  const Answer answer = call("change_audio_feedback_setting", R"({"enabled": true})");
  EXPECT_FALSE(answer.ok);
  // Checks the command's own prefix only; the rest of the message is left open.
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("Failed to save settings: "))
      << answer.value.dump();
}

TEST(UnicodeTrim, RemovesWhiteSpaceOfEveryScriptAtBothEndsOnly) {
  EXPECT_EQ(trim_unicode(" \t0.3.1\r\n"), "0.3.1");
  // An em space in front and a no-break space behind are removed, while the ordinary space between
  // the letters stays.
  EXPECT_EQ(trim_unicode("\u2003a b\u00a0"), "a b");
  // Text made of nothing but white space comes back empty.
  EXPECT_EQ(trim_unicode("   "), "");
  // The letter takes two bytes in UTF-8 and has to stay whole, so trimming must not judge single
  // bytes.
  EXPECT_EQ(trim_unicode("é"), "é");
}

}  // namespace
}  // namespace parlen::testing_commands
