/*
 * Sends the audio commands by name with JSON arguments and compares each reply, flattened to text,
 * with the text expected. The fixture supplies the app, a fake audio host and, through
 * make_manager, the manager that the commands act on. A test changes the host or the settings,
 * sends a command, then looks for its effect in the reply, in the stored settings, and in the
 * stream state as the manager and the host report it. These are checked separately because they
 * can disagree: some refused changes leave the stored value alone, while a failed switch to
 * always-on has already stored its flag.
 */
#include <fstream>

#include "src/commands/audio_commands.h"
#include "tests/src/managers/audio/audio_test_fixture.h"

namespace parlen::testing_audio {
namespace {

using nlohmann::json;

class AudioCommands : public AudioFixture {
 protected:
  commands::CommandReply call(std::string_view name, const json& args = json::object()) {
    return commands::invoke_audio_command(*app_, name, args);
  }
  // Folds success and failure into one string, so a single comparison covers both. A command
  // without a value gives "null", and a string value keeps its JSON quotes. No JSON text can begin
  // with "error: ", so a failure is never mistaken for a value.
  std::string dump(std::string_view name, const json& args = json::object()) {
    auto r = call(name, args);
    return r.ok() ? r->dump() : "error: " + r.error();
  }
};

TEST_F(AudioCommands, EighteenCommands) {
  EXPECT_EQ(commands::audio_commands().size(), 18u);
}

TEST_F(AudioCommands, DeviceLists) {
  make_manager();
  platform::fake::FakeAudioHost::Device stereo;
  stereo.id = "usb";
  stereo.name = "USB Mic";
  // Two channels set this device apart from the fake microphone's one, so the channel replies
  // below show which device was asked.
  stereo.default_input =
      platform::audio::InputConfig{48000, 2, platform::audio::SampleFormat::I16, std::nullopt};
  stereo.input_ranges = {
      platform::audio::InputConfigRange{8000, 96000, 2, platform::audio::SampleFormat::I16}};
  host_->add_device(stereo);
  // The list opens with an entry for the system default, which alone is flagged as default. The
  // real devices follow, their position written as a string: "0", then "1".
  EXPECT_EQ(dump("get_available_microphones"), R"([{"index":"default","name":"Default","is_default":true},)"
                                               R"({"index":"0","name":"Fake Microphone","is_default":false},)"
                                               R"({"index":"1","name":"USB Mic","is_default":false}])");
  EXPECT_EQ(dump("get_available_output_devices"),
            R"([{"index":"default","name":"Default","is_default":true},)"
            R"({"index":"0","name":"Fake Speakers","is_default":false}])");
  EXPECT_EQ(dump("get_microphone_channels", {{"deviceName", "USB Mic"}}), "2");
  EXPECT_EQ(dump("get_microphone_channels", {{"deviceName", "DEFAULT"}}), "1");
  EXPECT_EQ(dump("get_microphone_channels", {{"deviceName", "Nobody"}}), "1");
  // "default" in any case is the system's default input, here the stereo one: a name no device
  // has would answer the one channel of a device that is not found.
  host_->set_default_input("usb");
  for (const char* name : {"DEFAULT", "Default", "default"})
    EXPECT_EQ(dump("get_microphone_channels", {{"deviceName", name}}), "2") << name;
  host_->set_default_input("fake-mic");
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The rest of the message is left open. The same idiom is used throughout these tests.
  EXPECT_EQ(dump("get_microphone_channels", json::object()).rfind("error: invalid args `deviceName`", 0), 0u);

  // Having no inputs is not an error: the list still holds its default entry and the channel count
  // falls back to 1. A host that cannot list its devices, as below, does make both lists fail.
  host_->remove_device("fake-mic");
  host_->remove_device("usb");
  EXPECT_EQ(dump("get_available_microphones"), R"([{"index":"default","name":"Default","is_default":true}])");
  EXPECT_EQ(dump("get_microphone_channels", {{"deviceName", "default"}}), "1");
  host_->fail_devices("server gone");
  EXPECT_EQ(dump("get_available_microphones"), "error: Failed to list audio devices: server gone");
  EXPECT_EQ(dump("get_available_output_devices"), "error: Failed to list output devices: server gone");
}

TEST_F(AudioCommands, DeviceNameSettings) {
  make_manager();
  struct Case {
    const char* set;
    const char* get;
    const char* sent;
    const char* stored_reply;
  };
  // The getter must give back the spelling that was sent: "Default" stays capitalised and is not
  // folded to "default". The rows run in order against the same settings, so what is stored at the
  // end comes from the last row for each setter.
  const Case cases[] = {
      {"set_selected_microphone", "get_selected_microphone", "default", "\"default\""},
      {"set_selected_microphone", "get_selected_microphone", "Default", "\"Default\""},
      {"set_selected_output_device", "get_selected_output_device", "Speakers", "\"Speakers\""},
      {"set_selected_output_device", "get_selected_output_device", "default", "\"default\""},
      {"set_clamshell_microphone", "get_clamshell_microphone", "Dock Mic", "\"Dock Mic\""},
      {"set_clamshell_microphone", "get_clamshell_microphone", "default", "\"default\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(c.set, {{"deviceName", c.sent}}), "null") << c.set;
    EXPECT_EQ(dump(c.get), c.stored_reply) << c.get;
  }
  // The last row sent "default" for the clamshell microphone. It is stored as no value at all, and
  // the getter turns that absence back into "default".
  EXPECT_FALSE(load_stored_settings(*app_).clamshell_microphone.has_value());
}

TEST_F(AudioCommands, SelectingTheMicrophoneRestartsAnOpenStreamAndIsRefusedWhileRecording) {
  auto& m = make_manager();
  ASSERT_TRUE(m.start_microphone_stream().ok());
  // Opening the stream has already built at least one, so the restart is measured as a difference:
  // one more build after the selection.
  const int built = host_->streams_built();
  EXPECT_EQ(dump("set_selected_microphone", {{"deviceName", "Fake Microphone"}}), "null");
  EXPECT_EQ(host_->streams_built(), built + 1);
  EXPECT_TRUE(m.stream_open());

  ASSERT_TRUE(m.try_start_recording("transcribe", 0).ok());
  EXPECT_EQ(dump("set_selected_microphone", {{"deviceName", "Other Mic"}}),
            "error: Failed to update selected device: Cannot change the microphone while recording");
  // The refused name leaves no trace: the setting still holds the name accepted before the
  // recording began, and the recording itself goes on.
  EXPECT_EQ(load_stored_settings(*app_).selected_microphone, "Fake Microphone");
  EXPECT_TRUE(m.is_recording());
}

TEST_F(AudioCommands, Channel) {
  auto& m = make_manager();
  EXPECT_EQ(dump("set_selected_channel", {{"channel", 2}}), "null");  // no stream, no recorder: setting only
  EXPECT_EQ(load_stored_settings(*app_).selected_channel, 2);
  // A missing channel is a valid request that clears the choice, unlike a missing deviceName,
  // which is an argument error.
  EXPECT_EQ(dump("set_selected_channel", json::object()), "null");
  EXPECT_FALSE(load_stored_settings(*app_).selected_channel.has_value());
  // A negative number, one that is too large and a string all fail while the arguments are read,
  // so the message names the argument and not the microphone.
  for (const json& bad : {json(-1), json(70000), json("x")})
    EXPECT_EQ(dump("set_selected_channel", {{"channel", bad}}).rfind("error: invalid args `channel`", 0), 0u)
        << bad;

  ASSERT_TRUE(m.start_microphone_stream().ok());
  EXPECT_EQ(dump("set_selected_channel", {{"channel", 1}}), "null");
  // The channel is copied out of the callback and compared afterwards. The stream opened above is
  // what makes it sound to use the recorder without testing the pointer. Reading it here shows
  // that the choice reached the live recorder as well as the settings.
  std::optional<size_t> applied;
  m.with_recorder([&](std::unique_ptr<audio::AudioRecorder>& r) { applied = r->selected_channel(); });
  EXPECT_EQ(applied, 1u);
  EXPECT_TRUE(m.stream_open());

  ASSERT_TRUE(m.try_start_recording("transcribe", 0).ok());
  EXPECT_EQ(dump("set_selected_channel", {{"channel", 0}}),
            "error: Failed to update channel selection: Cannot change the input channel while recording");
  // The refused 0 was not stored; the value is still the 1 accepted before the recording.
  EXPECT_EQ(load_stored_settings(*app_).selected_channel, 1);
}

TEST_F(AudioCommands, MicrophoneMode) {
  auto& m = make_manager();
  EXPECT_EQ(dump("get_microphone_mode"), "false");
  // Turning always-on on opens the stream at once, with no recording needed.
  EXPECT_EQ(dump("update_microphone_mode", {{"alwaysOn", true}}), "null");
  EXPECT_TRUE(m.stream_open());
  EXPECT_EQ(m.mode(), MicrophoneMode::AlwaysOn);
  EXPECT_EQ(dump("get_microphone_mode"), "true");
  ASSERT_TRUE(m.try_start_recording("transcribe", 0).ok());
  // The mode may change during a recording, unlike the microphone or the channel. The manager
  // reports OnDemand straight away, but the stream closes only once the recording stops.
  EXPECT_EQ(dump("update_microphone_mode", {{"alwaysOn", false}}), "null");
  EXPECT_EQ(m.mode(), MicrophoneMode::OnDemand);
  EXPECT_TRUE(m.stream_open());  // the running recording keeps it
  EXPECT_TRUE(m.stop_recording("transcribe", m.cancel_generation()).has_value());
  EXPECT_FALSE(m.stream_open());

  // Without a default input the always-on stream cannot open. The command reports the error and
  // the manager stays in OnDemand, so after a failure the live mode and the stored flag may
  // differ.
  host_->set_default_input(std::nullopt);
  EXPECT_EQ(dump("update_microphone_mode", {{"alwaysOn", true}}),
            "error: Failed to update microphone mode: Failed to open recorder: No input device found");
  EXPECT_EQ(m.mode(), MicrophoneMode::OnDemand);
  EXPECT_EQ(dump("get_microphone_mode"), "true");  // the stored flag is the new one
}

TEST_F(AudioCommands, VadBackend) {
  auto& m = make_manager();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0).ok());
  EXPECT_EQ(dump("change_vad_backend_setting", {{"backend", "builtin"}}),
            "null");  // unchanged: fine even now
  EXPECT_EQ(dump("change_vad_backend_setting", {{"backend", "silero"}}),
            "error: Failed to update VAD backend: Cannot change the VAD backend while recording");
  EXPECT_EQ(load_stored_settings(*app_).vad_backend, VadBackend::Builtin);
  EXPECT_TRUE(m.stop_recording("transcribe", m.cancel_generation()).has_value());

  ASSERT_TRUE(m.start_microphone_stream().ok());
  // The backend can also arrive as an object whose key is the name and whose value is null,
  // {"silero":null}. It means the same as the plain string "silero".
  EXPECT_EQ(dump("change_vad_backend_setting", {{"backend", json{{"silero", nullptr}}}}), "null");
  EXPECT_EQ(load_stored_settings(*app_).vad_backend, VadBackend::Silero);
  // The frame size is read from the live recorder, since the stored setting alone would not tell
  // what the recorder is running with.
  size_t frame = 0;
  m.with_recorder([&](std::unique_ptr<audio::AudioRecorder>& r) { frame = r->frame_size(); });
  EXPECT_EQ(frame, 480u);
  EXPECT_TRUE(m.stream_open());
  EXPECT_EQ(
      dump("change_vad_backend_setting", {{"backend", "loud"}}).rfind("error: invalid args `backend`", 0),
      0u);

  // With the model file gone, the backend is first set back to builtin, so that asking for silero
  // is a real change and has to create the detector again. That creation fails, and builtin stays
  // stored.
  std::filesystem::remove(root_ / "res" / "resources" / "models" / "silero_vad_v4.onnx");
  ASSERT_EQ(dump("change_vad_backend_setting", {{"backend", "builtin"}}), "null");
  EXPECT_EQ(
      dump("change_vad_backend_setting", {{"backend", "silero"}})
          .rfind("error: Failed to update VAD backend: Failed to create SileroVad: Failed to create VAD: ",
                 0),
      0u);
  EXPECT_EQ(load_stored_settings(*app_).vad_backend, VadBackend::Builtin);
}

// A new detector whose stream cannot be opened gives the microphone back to the old one: its
// stream runs again, or stays closed when it cannot be reopened either; the stored choice stays.
TEST_F(AudioCommands, AVadBackendWhoseStreamCannotOpenPutsTheOldRecorderBack) {
  // Each open tries twice (a fresh device resolution the second time).
  struct Case {
    // How many stream builds fail in a row. With 2, both tries of the new recorder fail and the
    // old one reopens on its first try. With 4, the two tries of the old recorder are used up as
    // well, and the stream stays closed.
    int failed_builds;
    bool stream_back;
  };
  for (const Case c : {Case{2, true}, Case{4, false}}) {
    SCOPED_TRACE(c.failed_builds);
    auto& m = make_manager();
    ASSERT_TRUE(m.start_microphone_stream().ok());
    // The frame size stands for the detector: it is noted before the switch and must be the same
    // after the failed one.
    size_t old_frame = 0;
    m.with_recorder([&](std::unique_ptr<audio::AudioRecorder>& r) { old_frame = r->frame_size(); });
    host_->fail_next_builds(c.failed_builds, "device busy");
    // Both cases expect the same message, that of the new detector's failed open. When reopening
    // the old stream fails too, the reply does not mention it.
    EXPECT_EQ(
        dump("change_vad_backend_setting", {{"backend", "silero"}}),
        "error: Failed to update VAD backend: Failed to reopen microphone with Silero VAD: Failed to open "
        "recorder: Failed to build input stream: device busy");
    EXPECT_EQ(load_stored_settings(*app_).vad_backend, VadBackend::Builtin);
    size_t frame = 0;
    // A missing recorder counts as frame size 0, so losing it shows as a failed comparison and not
    // as a crash.
    m.with_recorder([&](std::unique_ptr<audio::AudioRecorder>& r) { frame = r ? r->frame_size() : 0; });
    EXPECT_EQ(frame, old_frame);
    EXPECT_EQ(m.stream_open(), c.stream_back);
    // The host is asked as well as the manager: a stream of the new recorder left running would
    // show up here as an extra one.
    EXPECT_EQ(host_->running_streams(), c.stream_back ? 1 : 0);
    // The next dictation opens the old detector's stream.
    ASSERT_TRUE(m.try_start_recording("transcribe", 0).ok());
    EXPECT_TRUE(m.stream_open());
    EXPECT_TRUE(m.stop_recording("transcribe", m.cancel_generation()).has_value());
  }
}

TEST_F(AudioCommands, SoundsAndFlags) {
  make_manager();
  EXPECT_EQ(dump("play_test_sound", {{"soundType", "start"}}), "null");
  ASSERT_EQ(host_->playbacks().size(), 1u);
  EXPECT_EQ(host_->playbacks()[0].device_id, "fake-speakers");
  EXPECT_FALSE(host_->playbacks()[0].samples.empty());
  // An unknown sound type is no error: the reply is null and the count of playbacks stays at 1.
  EXPECT_EQ(dump("play_test_sound", {{"soundType", "boom"}}), "null");
  EXPECT_EQ(host_->playbacks().size(), 1u);

  settings([](AppSettings& s) { s.sound_theme = SoundTheme::Custom; });
  EXPECT_EQ(dump("check_custom_sounds"), R"({"start":false,"stop":false})");
  // Only the start sound is put into the data directory, so the two flags must now differ, which
  // shows that each file is looked up by itself.
  std::filesystem::copy_file(std::string(PARLEN_RESOURCES_DIR) + "/pop_start.wav",
                             root_ / "data" / "custom_start.wav");
  EXPECT_EQ(dump("check_custom_sounds"), R"({"start":true,"stop":false})");
  EXPECT_EQ(dump("play_test_sound", {{"soundType", "stop"}}), "null");  // missing file: logged, no sound
  EXPECT_EQ(host_->playbacks().size(), 1u);

  EXPECT_EQ(dump("is_recording"), "false");
  ASSERT_TRUE(manager_->try_start_recording("transcribe", 0).ok());
  EXPECT_EQ(dump("is_recording"), "true");
  EXPECT_EQ(dump("get_windows_microphone_permission_status"),
            R"({"supported":false,"overall_access":"unknown","device_access":"unknown",)"
            R"("app_access":"unknown","desktop_app_access":"unknown"})");
  EXPECT_EQ(dump("open_microphone_privacy_settings"),
            "error: Opening microphone privacy settings is only supported on Windows");
  EXPECT_EQ(dump("no_such_command"), "error: unknown command: no_such_command");
}

TEST_F(AudioCommands, VolumeAndOutputDevice) {
  make_manager();
  settings([](AppSettings& s) {
    // Volume 0 does not skip the playback: the sound still goes to the host with its full run of
    // samples, each of them scaled to zero.
    s.audio_feedback_volume = 0.0f;
    s.selected_output_device = "Missing Speakers";
  });
  EXPECT_EQ(dump("play_test_sound", {{"soundType", "stop"}}), "null");
  ASSERT_EQ(host_->playbacks().size(), 1u);
  EXPECT_EQ(host_->playbacks()[0].device_id, "fake-speakers");  // not found: the default
  const auto played = host_->playbacks()[0].samples;
  EXPECT_FALSE(played.empty());
  // ASSERT stops at the first sample that is not zero, where EXPECT would report every one of
  // them.
  for (float s : played) ASSERT_EQ(s, 0.0f);
}

}  // namespace
}  // namespace parlen::testing_audio
