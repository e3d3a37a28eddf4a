#include "src/lib/commands/settings_commands.h"

#include <array>
#include <cstdlib>

#include "base/utf8.h"
#include "src/autostart/autostart.h"
#include "src/clipboard/typing_tools.h"
#include "src/input/tool_input_simulator.h"
#include "src/lib/commands/active_backend.h"
#include "src/lib/commands/command_support.h"
#include "src/lib/desktop/main_window.h"
#include "src/lib/env_switches.h"
#include "src/overlay/overlay.h"
#include "src/secure_input/fallback.h"
#include "src/settings/enum_names.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/held_shortcuts.h"
#include "src/shortcut/initialize.h"
#include "src/tray/tray.h"
#include "src/utils/log.h"
#include "src/utils/log_service.h"

namespace parlen::commands {

const char* const kUpdateChecksLockedText =
    "Update checks are disabled by system configuration (PARLEN_DISABLE_UPDATER)";

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kTarget = "parlen_app_lib::shortcut";

// A flag field: store it, then apply its side effect and send its event.
struct FlagSetting {
  const char* command;
  bool AppSettings::*field;
  bool announce = false;                      // send "settings-changed"
  void (*apply)(AppHandle&, bool) = nullptr;  // after storing
};

void apply_debug_mode(AppHandle&, bool enabled) {
  log::DEBUG_LOG_FORWARDING = enabled;
}

// Registers or unregisters the post-processing binding; a failure is only logged, except that
// keys another application holds are listed for the page.
void apply_post_process_binding(AppHandle& app, bool enabled) {
  const AppSettings settings = load_stored_settings(app);
  if (auto it = settings.bindings.find("transcribe_with_post_process"); it != settings.bindings.end()) {
    const KeyboardImplementation backend = active_keyboard_implementation(app, settings);
    if (enabled) {
      Status registered = register_with_backend(app, backend, it->second);
      if (backend == KeyboardImplementation::ShellService)
        note_service_registration(app, it->first, it->second.current_binding, registered);
    } else {
      (void)unregister_with_backend(app, backend, it->second);
      forget_held_shortcut(app, it->first);
    }
  }
  apply_secure_input_fallback(app);
}

const std::array<FlagSetting, 18> kFlagSettings = {{
    {"change_audio_feedback_setting", &AppSettings::audio_feedback},
    {"change_start_hidden_setting", &AppSettings::start_hidden, true},
    {"change_autostart_setting", &AppSettings::autostart_enabled, true, apply_autostart_setting},
    {"change_translate_to_english_setting", &AppSettings::translate_to_english},
    {"change_debug_mode_setting", &AppSettings::debug_mode, true, apply_debug_mode},
    {"change_reliable_paste_setting", &AppSettings::reliable_paste},
    {"change_type_newlines_setting", &AppSettings::type_newlines},
    {"change_auto_submit_setting", &AppSettings::auto_submit},
    {"change_post_process_enabled_setting", &AppSettings::post_process_enabled, false,
     apply_post_process_binding},
    {"change_experimental_enabled_setting", &AppSettings::experimental_enabled},
    {"change_mute_while_recording_setting", &AppSettings::mute_while_recording},
    {"change_append_trailing_space_setting", &AppSettings::append_trailing_space},
    {"change_lazy_stream_close_setting", &AppSettings::lazy_stream_close},
    {"change_vad_enabled_setting", &AppSettings::vad_enabled},
    {"change_filler_word_removal_enabled_setting", &AppSettings::filler_word_removal_enabled},
    {"change_update_checks_setting", &AppSettings::update_checks_enabled, true},
    {"change_show_whats_new_on_update_setting", &AppSettings::show_whats_new_on_update, true},
    {"change_show_tray_icon_setting", &AppSettings::show_tray_icon, false, set_tray_visibility},
}};

struct U64Setting {
  const char* command;
  uint64_t AppSettings::*field;
};

const std::array<U64Setting, 4> kU64Settings = {{
    {"change_hold_threshold_ms_setting", &AppSettings::hold_threshold_ms},
    {"change_extra_recording_buffer_setting", &AppSettings::extra_recording_buffer_ms},
    {"change_paste_delay_ms_setting", &AppSettings::paste_delay_ms},
    {"change_paste_delay_after_ms_setting", &AppSettings::paste_delay_after_ms},
}};

// A text mapped to one of the enumeration's stored names; any other text stores `fallback`
// after the warning "Invalid <what> '{}', defaulting to <fallback>".
template <SettingsEnum E>
E enum_or_fallback(const std::string& text, std::string_view what, E fallback) {
  for (size_t i = 0; i < EnumNames<E>::values.size(); ++i)
    if (EnumNames<E>::values[i].stored == text) return static_cast<E>(i);
  LOG_WARN(kTarget, "Invalid {} '{}', defaulting to {}", what, text, stored_name(fallback));
  return fallback;
}

template <SettingsEnum E>
void install_enum_setting(CommandTable& table, const char* command, const char* key, E AppSettings::*field,
                          std::string_view what, E fallback) {
  install(table, command, [=](AppHandle& app, const json& args) -> CommandReply {
    const E value = enum_or_fallback(args.at(key).get<std::string>(), what, fallback);
    return reply(change_settings(app, [&](AppSettings& s) { s.*field = value; }));
  });
}

}  // namespace

void reposition_overlay_on_main_thread(AppHandle& app) {
  app.run_on_main_thread([&app] { reposition_recording_overlay(app); });
}

void install_settings_commands(CommandTable& table) {
  for (const FlagSetting& setting : kFlagSettings) {
    install(table, setting.command, [setting](AppHandle& app, const json& args) -> CommandReply {
      const bool enabled = args.at("enabled").get<bool>();
      if (setting.field == &AppSettings::update_checks_enabled && updater_disabled_by_env())
        return make_error(kUpdateChecksLockedText);
      if (auto saved = change_settings(app, [&](AppSettings& s) { s.*(setting.field) = enabled; }); !saved)
        return make_error(saved.error());
      if (setting.apply) setting.apply(app, enabled);
      if (setting.announce) {
        const std::string_view name =
            std::string_view(setting.command).substr(std::string_view("change_").size());
        // "change_X_setting" announces the field it stores, whose name differs for autostart and update
        // checks.
        std::string field(name.substr(0, name.size() - std::string_view("_setting").size()));
        if (setting.field == &AppSettings::autostart_enabled) field = "autostart_enabled";
        if (setting.field == &AppSettings::update_checks_enabled) field = "update_checks_enabled";
        emit_settings_changed(app, field, enabled);
      }
      return null_reply();
    });
  }
  for (const U64Setting& setting : kU64Settings) {
    install(table, setting.command, [setting](AppHandle& app, const json& args) -> CommandReply {
      const uint64_t ms = args.at("ms").get<uint64_t>();
      return reply(change_settings(app, [&](AppSettings& s) { s.*(setting.field) = ms; }));
    });
  }
  install(table, "change_shortcut_activation_setting", [](AppHandle& app, const json& args) -> CommandReply {
    auto activation = parse_enum_name<ShortcutActivation>(args.at("activation").get<std::string>());
    if (!activation) return make_error(activation.error());
    return reply(change_settings(app, [&](AppSettings& s) { s.shortcut_activation = *activation; }));
  });
  install(table, "change_audio_feedback_volume_setting",
          [](AppHandle& app, const json& args) -> CommandReply {
            const float volume = args.at("volume").get<float>();
            return reply(change_settings(app, [&](AppSettings& s) { s.audio_feedback_volume = volume; }));
          });
  install(
      table, "change_word_correction_threshold_setting",
      [](AppHandle& app, const json& args) -> CommandReply {
        const double threshold = args.at("threshold").get<double>();
        return reply(change_settings(app, [&](AppSettings& s) { s.word_correction_threshold = threshold; }));
      });
  install_enum_setting(table, "change_sound_theme_setting", "theme", &AppSettings::sound_theme, "sound theme",
                       SoundTheme::Marimba);
  install_enum_setting(table, "change_paste_method_setting", "method", &AppSettings::paste_method,
                       "paste method", PasteMethod::CtrlV);
  install_enum_setting(table, "change_typing_tool_setting", "tool", &AppSettings::typing_tool, "typing tool",
                       TypingTool::Auto);
  install_enum_setting(table, "change_clipboard_handling_setting", "handling",
                       &AppSettings::clipboard_handling, "clipboard handling", ClipboardHandling::DontModify);
  install_enum_setting(table, "change_auto_submit_key_setting", "key", &AppSettings::auto_submit_key,
                       "auto submit key", AutoSubmitKey::Enter);
  install(table, "change_theme_setting", [](AppHandle& app, const json& args) -> CommandReply {
    const Theme theme = enum_or_fallback(args.at("theme").get<std::string>(), "theme", Theme::System);
    if (auto saved = change_settings(app, [&](AppSettings& s) { s.theme = theme; }); !saved)
      return make_error(saved.error());
    apply_window_theme(app, theme);
    (void)app.emit("theme-changed", ordered_json(std::string(stored_name(theme))));
    return null_reply();
  });
  install(table, "change_overlay_position_setting", [](AppHandle& app, const json& args) -> CommandReply {
    const std::string text = args.at("position").get<std::string>();
    // "none" is what older settings hid the overlay with; the style took that over.
    const OverlayPosition position =
        text == "none" ? OverlayPosition::Bottom
                       : enum_or_fallback(text, "overlay position", OverlayPosition::Bottom);
    if (auto saved = change_settings(app, [&](AppSettings& s) { s.overlay_position = position; }); !saved)
      return make_error(saved.error());
    reposition_overlay_on_main_thread(app);
    return null_reply();
  });
  install(table, "change_overlay_style_setting", [](AppHandle& app, const json& args) -> CommandReply {
    const OverlayStyle style =
        enum_or_fallback(args.at("style").get<std::string>(), "overlay style", OverlayStyle::Minimal);
    if (auto saved = change_settings(app, [&](AppSettings& s) { s.overlay_style = style; }); !saved)
      return make_error(saved.error());
    OVERLAY_EVENTS_ENABLED = style != OverlayStyle::None;
    reposition_overlay_on_main_thread(app);
    return null_reply();
  });
  install(table, "change_selected_language_setting", [](AppHandle& app, const json& args) -> CommandReply {
    const std::string language = args.at("language").get<std::string>();
    return reply(change_settings(app, [&](AppSettings& s) { s.selected_language = language; }));
  });
  install(table, "change_app_language_setting", [](AppHandle& app, const json& args) -> CommandReply {
    const std::string language = args.at("language").get<std::string>();
    if (auto saved = change_settings(app, [&](AppSettings& s) { s.app_language = language; }); !saved)
      return make_error(saved.error());
    refresh_tray(app);
    return null_reply();
  });
  install(table, "change_external_script_path_setting", [](AppHandle& app, const json& args) -> CommandReply {
    // Kept exactly as given: the paste step runs it with an argument vector, never through a shell.
    std::optional<std::string> path;
    if (!args.at("path").is_null()) path = args.at("path").get<std::string>();
    return reply(change_settings(app, [&](AppSettings& s) { s.external_script_path = path; }));
  });
  install(table, "change_whats_new_last_seen_version_setting",
          [](AppHandle& app, const json& args) -> CommandReply {
            const std::string version = trim_unicode(args.at("version").get<std::string>());
            if (auto saved =
                    change_settings(app, [&](AppSettings& s) { s.whats_new_last_seen_version = version; });
                !saved)
              return make_error(saved.error());
            emit_settings_changed(app, "whats_new_last_seen_version", version);
            return null_reply();
          });
  // Only the tools that can reach the focused application in this session are offered; without
  // a known session (a run without the desktop) every tool on the PATH is.
  install(table, "get_available_typing_tools", [](AppHandle& app, const json&) -> CommandReply {
    const char* variable = std::getenv("PATH");
    const std::string path = variable ? variable : "";
    auto session = app.try_state<platform::session::DesktopSession>();
    ordered_json tools = ordered_json::array();
    for (const std::string& tool :
         session ? offered_typing_tools(typing_session_facts(*session), path) : available_typing_tools(path))
      tools.push_back(tool);
    return tools;
  });
  install(table, "get_delivery_routes", [](AppHandle& app, const json&) -> CommandReply {
    const char* variable = std::getenv("PATH");
    auto session = app.try_state<platform::session::DesktopSession>();
    const DeliveryRoutes routes =
        session ? delivery_routes(*session, variable ? variable : "") : DeliveryRoutes{"xtest", "xtest"};
    return ordered_json{{"typing", routes.typing}, {"paste_keys", routes.paste_keys}};
  });
}

}  // namespace parlen::commands
