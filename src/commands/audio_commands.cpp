/*
 * Answers named audio commands with JSON replies: device lists, microphone and channel choice,
 * microphone mode, VAD backend, sounds and recording state. invoke_audio_command finds the handler
 * in a static table; the handler checks its arguments first, then reads the settings or works on
 * the shared AudioRecordingManager. Work on devices or the recorder goes through run_step, which
 * adds the command's error prefix and turns exceptions into errors. Changes of microphone, channel
 * and VAD backend are refused unless the manager is idle, and an open stream is stopped and
 * started again around them.
 */
#include "src/commands/audio_commands.h"

#include <exception>
#include <filesystem>

#include "src/audio_feedback/audio_feedback.h"
#include "src/audio_toolkit/audio/devices.h"
#include "src/audio_toolkit/audio/input_stream.h"
#include "src/managers/audio/audio_recording_manager.h"
#include "src/managers/audio/recorder_assembly.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen::commands {

namespace {
using nlohmann::json;
using nlohmann::ordered_json;
constexpr const char* kTarget = "parlen_app_lib::commands::audio";
// The VAD change logs under the manager's target, although its code is here.
constexpr const char* kManagerTarget = "parlen_app_lib::managers::audio";

// ------------------------------------------------------------ arguments

Error argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  // For a missing "deviceName" the text starts "invalid args `deviceName` for command
  // `set_selected_microphone`: ". Handlers return these errors before they enter run_step, so no
  // command prefix is put in front.
  return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

Result<std::string> string_arg(std::string_view command, const json& args, const char* key) {
  // The object check comes first because arguments may be any JSON value, and the presence check
  // keeps at() below from throwing. A key that is present but null passes here and fails the type
  // check.
  if (!args.is_object() || !args.contains(key))
    return argument_error(command, key, "command " + std::string(command) + " missing required key " + key);
  const json& v = args.at(key);
  if (!v.is_string()) return argument_error(command, key, "invalid type: expected a string");
  return v.get<std::string>();
}

Result<bool> bool_arg(std::string_view command, const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key))
    return argument_error(command, key, "command " + std::string(command) + " missing required key " + key);
  const json& v = args.at(key);
  // No conversion is made: 1 and "true" are refused just like null.
  if (!v.is_boolean()) return argument_error(command, key, "invalid type: expected a boolean");
  return v.get<bool>();
}

// "default" (exactly) stands for no explicit device.
std::optional<std::string> device_setting(const std::string& name) {
  // The comparison is case-sensitive, so "Default" would be kept as the name of a device.
  if (name == "default") return std::nullopt;
  return name;
}
std::string device_reply(const std::optional<std::string>& stored) {
  // Inverse of device_setting: a field without a value is reported as "default", so a client can
  // send back what it read and store the same choice.
  return stored ? *stored : "default";
}

// The blocking step of a command: its failure text goes into the command's prefix; an
// escaped exception is the step failing to complete.
template <class F>
CommandReply run_step(std::string_view prefix, F&& step) {
  try {
    Result<ordered_json> r = step();
    // The prefix is a runtime format string with one {} for the error text. An empty prefix passes
    // the step's error through unchanged. A malformed prefix would make fmt throw, which the
    // handler below turns into an error as well.
    if (!r.ok() && !prefix.empty()) return make_error(fmt::format(fmt::runtime(prefix), r.error()));
    return r;
  } catch (const std::exception& e) {
    return make_error(std::string("audio task join failed: ") + e.what());
  }
}

Result<std::shared_ptr<AudioRecordingManager>> manager_of(AppHandle& app) {
  auto manager = app.try_state<AudioRecordingManager>();
  // Handlers that use a prefix fetch the manager before run_step but test it inside, so this text
  // reaches the caller with the command's prefix in front.
  if (!manager) return make_error("AudioRecordingManager is not initialized");
  return manager;
}

Result<std::shared_ptr<platform::audio::AudioHost>> host_of(AppHandle& app) {
  auto host = app.try_state<platform::audio::AudioHost>();
  if (!host) return make_error("no audio device layer is available");
  return host;
}

vad::VadBackend to_vad(VadBackend backend) {
  // The settings and the vad namespace each have their own enum. Any value other than Builtin maps
  // to Silero, so a new backend needs its own case here.
  return backend == VadBackend::Builtin ? vad::VadBackend::Builtin : vad::VadBackend::Silero;
}

// ------------------------------------------------------------ device lists

ordered_json device_entry(std::string index, std::string name, bool is_default) {
  ordered_json e;
  e["index"] = std::move(index);
  e["name"] = std::move(name);
  e["is_default"] = is_default;
  return e;
}

CommandReply list_command(AppHandle& app, bool inputs) {
  return run_step("", [&]() -> Result<ordered_json> {
    auto host = host_of(app);
    if (!host.ok()) return std::move(host).take_error();
    auto listed = inputs ? audio::list_input_devices(**host) : audio::list_output_devices(**host);
    if (!listed.ok())
      return make_error(
          std::string(inputs ? "Failed to list audio devices: " : "Failed to list output devices: ") +
          listed.error());
    ordered_json out = ordered_json::array();
    // The "default" entry is put in front of the real devices and is the only one marked as
    // default. The system's current default device is listed with false, since the flag marks the
    // entry and not the hardware. With no devices found, the list still has this entry.
    out.push_back(device_entry("default", "Default", true));
    for (const auto& d : *listed) out.push_back(device_entry(d.index, d.name, false));
    return out;
  });
}

CommandReply get_microphone_channels(AppHandle& app, const json& args) {
  auto name = string_arg("get_microphone_channels", args, "deviceName");
  if (!name.ok()) return std::move(name).take_error();
  return run_step("", [&]() -> Result<ordered_json> {
    auto host = host_of(app);
    if (!host.ok()) return std::move(host).take_error();
    std::optional<platform::audio::DeviceHandle> device;
    std::string lower = *name;
    // The lowered copy serves only the test for "default", so "Default" and "DEFAULT" count too,
    // unlike in device_setting. Device names are compared below in their original spelling. The
    // unsigned char parameter matters because std::tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lower == "default") {
      // A failure to get the default device is not reported; the device stays empty and the reply
      // is 1 channel.
      if (auto def = (*host)->default_input_device(); def.ok()) device = *def;
    } else {
      auto listed = audio::list_input_devices(**host);
      if (!listed.ok()) return make_error("Failed to list audio devices: " + listed.error());
      for (const auto& d : *listed)
        if (d.name == *name) {
          // When several devices share a name, the first one listed is used.
          device = d.device;
          break;
        }
    }
    // An unknown or unplugged device gives 1 rather than an error. Errors are kept for a failed
    // listing and for a device that was found but whose configuration cannot be chosen.
    if (!device) return ordered_json(1);
    auto config = audio::choose_input_config(**host, *device);
    if (!config.ok()) return make_error("Failed to get microphone config: " + config.error());
    return ordered_json(config->channels);
  });
}

// ------------------------------------------------------------ microphone and stream

// Restarts an open stream so the next open resolves the device from the settings again.
Status apply_device_selection(AudioRecordingManager& manager) {
  // The cache is cleared even when no stream is open, so that a later start does not use the
  // device remembered from the old setting.
  manager.clear_device_cache();
  if (manager.stream_open()) {
    manager.bump_close_generation();
    manager.stop_microphone_stream();
    // The result of the restart is the result of the selection, so a device that cannot be opened
    // is reported to the caller.
    return manager.start_microphone_stream();
  }
  return {};
}

CommandReply set_selected_microphone(AppHandle& app, const json& args) {
  auto name = string_arg("set_selected_microphone", args, "deviceName");
  if (!name.ok()) return std::move(name).take_error();
  auto manager = manager_of(app);
  // Switching the microphone under a running recording would end it and lose its audio;
  // the change is refused before anything is stored.
  return run_step("Failed to update selected device: {}", [&]() -> Result<ordered_json> {
    if (!manager.ok()) return std::move(manager).take_error();
    // The idle check, the store and the restart share one with_state_locked call; splitting them
    // would let the state change between the check and the restart.
    Status st = (*manager)->with_state_locked([&](const RecordingState& state) -> Status {
      if (state.kind != RecordingState::Kind::Idle)
        return make_error("Cannot change the microphone while recording");
      // The setting has to be stored before apply_device_selection runs, because the restarted
      // stream takes its device from the settings.
      update_settings(app, [&](AppSettings& s) { s.selected_microphone = device_setting(*name); });
      return apply_device_selection(**manager);
    });
    if (!st.ok()) return std::move(st).take_error();
    return ordered_json(nullptr);
  });
}

CommandReply set_selected_channel(AppHandle& app, const json& args) {
  std::optional<uint16_t> channel;
  // A missing channel and an explicit null mean the same: no channel is selected, and the stored
  // value is cleared.
  if (args.is_object() && args.contains("channel") && !args.at("channel").is_null()) {
    const json& v = args.at("channel");
    // The range is tested before the cast to uint16_t, where 65536 would wrap to 0 and select a
    // wrong channel. A float such as 2.0 is refused, as it is not stored as an integer.
    if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > 65535)
      return argument_error("set_selected_channel", "channel",
                            "invalid value: expected an integer from 0 to 65535");
    channel = static_cast<uint16_t>(v.get<int64_t>());
  }
  auto manager = manager_of(app);
  auto step = run_step("Failed to update channel selection: {}", [&]() -> Result<ordered_json> {
    if (!manager.ok()) return std::move(manager).take_error();
    AudioRecordingManager& m = **manager;
    Status st = m.with_state_locked([&](const RecordingState& state) -> Status {
      if (state.kind != RecordingState::Kind::Idle)
        return make_error("Cannot change the input channel while recording");
      // The settings are written only after this step succeeds, so they still hold the old channel
      // and can supply the value to fall back to.
      const std::optional<uint16_t> previous = load_stored_settings(app).selected_channel;
      const bool was_open = m.stream_open();
      if (was_open) {
        m.bump_close_generation();
        m.stop_microphone_stream();
      }
      auto set_channel = [&](std::optional<uint16_t> c) {
        m.with_recorder([&](std::unique_ptr<audio::AudioRecorder>& r) {
          // The manager may have no recorder yet. Then nothing is set here, and the choice lives
          // only in the settings.
          if (r) r->set_selected_channel(c ? std::optional<size_t>(*c) : std::nullopt);
        });
      };
      // The channel is changed while the stream is stopped, and the stream is reopened only if it
      // was open before.
      set_channel(channel);
      if (was_open) {
        if (auto started = m.start_microphone_stream(); !started.ok()) {
          // Puts the recorder back on the stored channel, so that it and the settings agree after
          // the failure.
          set_channel(previous);
          return started;
        }
      }
      return {};
    });
    if (!st.ok()) return std::move(st).take_error();
    return ordered_json(nullptr);
  });
  if (!step.ok()) return step;
  // Reached only when the live change succeeded; a refused or failed change leaves the stored
  // channel as it was.
  update_settings(app, [&](AppSettings& s) { s.selected_channel = channel; });
  return step;
}

CommandReply update_microphone_mode(AppHandle& app, const json& args) {
  auto always_on = bool_arg("update_microphone_mode", args, "alwaysOn");
  if (!always_on.ok()) return std::move(always_on).take_error();
  // Stored before the live change, unlike the channel and VAD backend, which are stored after
  // theirs succeeds.
  update_settings(app, [&](AppSettings& s) { s.always_on_microphone = *always_on; });
  auto manager = manager_of(app);
  return run_step("Failed to update microphone mode: {}", [&]() -> Result<ordered_json> {
    if (!manager.ok()) return std::move(manager).take_error();
    AudioRecordingManager& m = **manager;
    const MicrophoneMode requested = *always_on ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
    const MicrophoneMode current = m.mode();
    if (current == MicrophoneMode::AlwaysOn && requested == MicrophoneMode::OnDemand) {
      // Outside the idle state the stream is left running, since stopping it would cut off a
      // recording; only the mode changes then.
      if (m.state().kind == RecordingState::Kind::Idle) {
        m.bump_close_generation();
        m.stop_microphone_stream();
      }
    } else if (current == MicrophoneMode::OnDemand && requested == MicrophoneMode::AlwaysOn) {
      m.bump_close_generation();
      // Returning here skips set_mode, so the manager stays in OnDemand when the stream cannot be
      // opened. If the requested mode equals the current one, neither branch runs and the stream
      // is not touched.
      if (auto st = m.start_microphone_stream(); !st.ok()) return std::move(st).take_error();
    }
    m.set_mode(requested);
    return ordered_json(nullptr);
  });
}

Result<VadBackend> parse_backend(const json& args) {
  constexpr std::string_view kCommand = "change_vad_backend_setting";
  if (!args.is_object() || !args.contains("backend"))
    return argument_error(kCommand, "backend",
                          "command change_vad_backend_setting missing required key backend");
  json v = args.at("backend");
  // Accepts the object form of an enum value as well: {"silero": null} is read as "silero", and
  // the value under the key is ignored. An object with no keys or several falls through to the
  // type error.
  if (v.is_object() && v.size() == 1) v = v.begin().key();
  if (v.is_string()) {
    if (v == "silero") return VadBackend::Silero;
    if (v == "builtin") return VadBackend::Builtin;
    return argument_error(
        kCommand, "backend",
        fmt::format("unknown variant `{}`, expected `silero` or `builtin`", v.get<std::string>()));
  }
  return argument_error(kCommand, "backend", "invalid type: expected a string");
}

CommandReply change_vad_backend_setting(AppHandle& app, const json& args) {
  auto backend = parse_backend(args);
  if (!backend.ok()) return std::move(backend).take_error();
  // Choosing the backend already in use succeeds at once, even during a recording, without
  // rebuilding the recorder or interrupting the stream.
  if (load_stored_settings(app).vad_backend == *backend) return ordered_json(nullptr);
  auto manager = manager_of(app);
  auto step = run_step("Failed to update VAD backend: {}", [&]() -> Result<ordered_json> {
    if (!manager.ok()) return std::move(manager).take_error();
    AudioRecordingManager& m = **manager;
    Status st = m.with_state_locked([&](const RecordingState& state) -> Status {
      if (state.kind != RecordingState::Kind::Idle)
        return make_error("Cannot change the VAD backend while recording");
      const AppSettings settings = load_stored_settings(app);
      // The new recorder is built before the old one is touched, so a failure here returns with
      // the stream still running as before.
      auto built = create_audio_recorder(to_vad(*backend), app, settings.selected_channel,
                                         m.stream_sender_slot(), m.host());
      if (!built.ok()) return std::move(built).take_error();
      std::unique_ptr<audio::AudioRecorder> fresh = std::move(*built);
      const bool was_open = m.stream_open();
      m.bump_close_generation();
      if (was_open) m.stop_microphone_stream();
      // Holds the replaced recorder until the callback ends, so it can be put back if the new one
      // does not start. On success it is destroyed on return.
      std::unique_ptr<audio::AudioRecorder> old;
      m.with_recorder([&](std::unique_ptr<audio::AudioRecorder>& r) {
        old = std::move(r);
        r = std::move(fresh);
      });
      // With the stream closed there is nothing to reopen, and the empty Status counts as success;
      // the new recorder waits for the next start.
      Status started = was_open ? m.start_microphone_stream() : Status{};
      if (started.ok()) {
        LOG_INFO(kManagerTarget, "VAD backend changed to {}", vad::vad_backend_display(to_vad(*backend)));
        return {};
      }
      m.with_recorder([&](std::unique_ptr<audio::AudioRecorder>& r) {
        // The failed recorder is closed before the old one takes its place, so the device is
        // released before the restart below tries it again.
        if (r) r->close();
        r = std::move(old);
      });
      // This point is reached only if the stream was open, because otherwise started is a success.
      // Restarting therefore returns to the earlier state. A failure to restore is logged, while
      // the caller gets the first error, which explains why the change failed.
      if (auto restored = m.start_microphone_stream(); !restored.ok())
        LOG_ERROR(kManagerTarget, "Failed to restore microphone stream after VAD backend change failed: {}",
                  restored.error());
      return make_error(fmt::format("Failed to reopen microphone with {} VAD: {}",
                                    vad::vad_backend_display(to_vad(*backend)), started.error()));
    });
    if (!st.ok()) return std::move(st).take_error();
    return ordered_json(nullptr);
  });
  if (!step.ok()) return step;
  // Stored last, so after a failed change the settings still name the old backend, and the same
  // request can be tried again without being taken for unchanged.
  update_settings(app, [&](AppSettings& s) { s.vad_backend = *backend; });
  return step;
}

// ------------------------------------------------------------ settings-only commands

using DeviceField = std::optional<std::string> AppSettings::*;

// The member pointer picks the field, so one function serves several settings; the command name is
// used only in argument errors. Only the settings are written: an open stream is not restarted.
CommandReply set_device_field(AppHandle& app, const json& args, std::string_view command, DeviceField field) {
  auto name = string_arg(command, args, "deviceName");
  if (!name.ok()) return std::move(name).take_error();
  update_settings(app, [&](AppSettings& s) { s.*field = device_setting(*name); });
  return ordered_json(nullptr);
}

CommandReply get_device_field(AppHandle& app, DeviceField field) {
  return ordered_json(device_reply(load_stored_settings(app).*field));
}

CommandReply play_test_sound(AppHandle& app, const json& args) {
  auto type = string_arg("play_test_sound", args, "soundType");
  if (!type.ok()) return std::move(type).take_error();
  if (*type == "start" || *type == "stop") {
    const AppSettings settings = load_stored_settings(app);
    // The flag is true for the stop sound and false for the start sound. If no path is resolved,
    // nothing is played and the command still succeeds.
    if (auto path = resolve_sound_path(app, settings.sound_theme, *type == "stop"))
      play_sound_file(app, *path);
  } else {
    // An unknown type is logged and answered with null like a played sound, so the caller sees no
    // error.
    LOG_WARN(kTarget, "Unknown sound type: {}", *type);
  }
  return ordered_json(nullptr);
}

CommandReply windows_permission_status() {
  // A fixed reply that keeps the full set of keys, so a client can read the four access fields
  // without first testing for them.
  ordered_json status;
  status["supported"] = false;
  for (const char* key : {"overall_access", "device_access", "app_access", "desktop_app_access"})
    status[key] = "unknown";
  return status;
}

}  // namespace

bool custom_sound_exists(AppHandle& app, std::string_view name) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return false;
  // Whether the file's metadata can be read at that path.
  std::error_code ec;
  // For "start" the file is custom_start.wav in the app data folder. The error_code overload
  // reports a failure through ec instead of throwing, and such a failure counts as no custom
  // sound.
  const auto status = std::filesystem::status(*dir / fmt::format("custom_{}.wav", name), ec);
  return !ec && std::filesystem::exists(status);
}

const std::vector<AudioCommand>& audio_commands() {
  // Built once, on the first call, and shared afterwards. Each name must be unique, because
  // invoke_audio_command stops at the first match. Handlers that need fixed extra arguments are
  // wrapped in lambdas without captures.
  static const std::vector<AudioCommand> kCommands = {
      {"get_available_microphones", true,
       [](AppHandle& app, const json&) { return list_command(app, true); }},
      {"get_available_output_devices", true,
       [](AppHandle& app, const json&) { return list_command(app, false); }},
      {"get_microphone_channels", true, get_microphone_channels},
      {"set_selected_microphone", true, set_selected_microphone},
      {"get_selected_microphone", false,
       [](AppHandle& app, const json&) { return get_device_field(app, &AppSettings::selected_microphone); }},
      {"set_selected_channel", true, set_selected_channel},
      {"update_microphone_mode", true, update_microphone_mode},
      {"get_microphone_mode", false,
       [](AppHandle& app, const json&) -> CommandReply {
         return ordered_json(load_stored_settings(app).always_on_microphone);
       }},
      {"change_vad_backend_setting", true, change_vad_backend_setting},
      {"set_selected_output_device", false,
       [](AppHandle& app, const json& a) {
         return set_device_field(app, a, "set_selected_output_device", &AppSettings::selected_output_device);
       }},
      {"get_selected_output_device", false,
       [](AppHandle& app, const json&) {
         return get_device_field(app, &AppSettings::selected_output_device);
       }},
      {"set_clamshell_microphone", false,
       [](AppHandle& app, const json& a) {
         return set_device_field(app, a, "set_clamshell_microphone", &AppSettings::clamshell_microphone);
       }},
      {"get_clamshell_microphone", false,
       [](AppHandle& app, const json&) { return get_device_field(app, &AppSettings::clamshell_microphone); }},
      {"play_test_sound", true, play_test_sound},
      {"check_custom_sounds", false,
       [](AppHandle& app, const json&) -> CommandReply {
         ordered_json out;
         out["start"] = custom_sound_exists(app, "start");
         out["stop"] = custom_sound_exists(app, "stop");
         return out;
       }},
      {"is_recording", false,
       [](AppHandle& app, const json&) -> CommandReply {
         auto manager = app.try_state<AudioRecordingManager>();
         // Without a manager the answer is false, not an error.
         return ordered_json(manager && manager->is_recording());
       }},
      {"get_windows_microphone_permission_status", false,
       [](AppHandle&, const json&) { return windows_permission_status(); }},
      {"open_microphone_privacy_settings", false,
       [](AppHandle&, const json&) -> CommandReply {
         return make_error("Opening microphone privacy settings is only supported on Windows");
       }},
  };
  return kCommands;
}

CommandReply invoke_audio_command(AppHandle& app, std::string_view name, const nlohmann::json& args) {
  // A linear search by exact name; the handler's reply is returned as it is, and a name not in the
  // table gives an error.
  for (const auto& command : audio_commands())
    if (command.name == name) return command.handler(app, args);
  return make_error(fmt::format("unknown command: {}", name));
}

}  // namespace parlen::commands
