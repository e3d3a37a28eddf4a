#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/src/managers/audio/audio_test_fixture.h"
#include "tests/support/process_cpu.h"

namespace parlen::testing_audio {
namespace {

using Kind = RecordingState::Kind;

TEST_F(AudioFixture, OnDemandStartAndStopReturnWholeFrames) {
  auto& m = make_manager();
  EXPECT_FALSE(m.stream_open());
  // Less than the capture ring's two seconds: a worker kept from running on a busy machine
  // then finds all of it still in the ring, where more would be dropped as real-time overflow.
  auto samples = dictate(std::vector<float>(24100, 0.2f));
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->size(), 24320u);  // 95 frames of the built-in detector's 256, the last one zero-padded
  EXPECT_FALSE(m.stream_open());       // on demand: closed at the end of the stop
  EXPECT_FALSE(m.is_recording());
  EXPECT_EQ(m.state().kind, Kind::Idle);
}

TEST_F(AudioFixture, SileroGateKeepsTheSentenceAndDropsSilence) {
  settings([](AppSettings& s) { s.vad_backend = VadBackend::Silero; });
  make_manager();
  // Silero costs far more per frame than the built-in detector; at the default 20x feed a busy
  // machine overflows the capture ring, which is the real-time guard and not what this test is about.
  host_->set_pace(2.0);
  std::vector<float> audio(16000, 0.0f);
  const auto speech = read_wav(std::string(PARLEN_TEST_DATA_DIR) + "/audio/espeak_sentence.wav");
  ASSERT_FALSE(speech.empty());
  audio.insert(audio.end(), speech.begin(), speech.end());
  audio.insert(audio.end(), 32000, 0.0f);
  auto samples = dictate(audio, 1);
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(samples->size() % 480, 0u);
  EXPECT_GT(samples->size(), speech.size() / 2);
  EXPECT_LT(samples->size(), audio.size() - 32000);  // most of the surrounding silence is gone
}

// The voice detector runs on every 30 ms frame while the user speaks: a recording at the
// microphone's own pace costs the process a small share of one core, detector included. A
// detector session with the runtime's thread pools spun on every core between frames and cost
// the process about 12 CPU-seconds per second of audio.
TEST_F(AudioFixture, SileroRecordingAtRealTimeCostsLittleCpu) {
  settings([](AppSettings& s) { s.vad_backend = VadBackend::Silero; });
  make_manager();
  host_->set_pace(1.0);
  auto speech = read_wav(std::string(PARLEN_TEST_DATA_DIR) + "/audio/espeak_sentence.wav");
  ASSERT_FALSE(speech.empty());
  std::vector<float> audio;
  while (audio.size() < 3 * 16000) audio.insert(audio.end(), speech.begin(), speech.end());
  audio.resize(3 * 16000);
  const double before = parlen_test::process_cpu_seconds();
  auto samples = dictate(audio, 1);
  const double spent = parlen_test::process_cpu_seconds() - before;
  ASSERT_TRUE(samples.has_value());
  EXPECT_GT(samples->size(), audio.size() / 2);  // the detector kept the speech
  EXPECT_LT(spent / 3.0, 0.5) << spent << " CPU-seconds for 3 s of audio";
}

TEST_F(AudioFixture, ShortRecordingsArePaddedToOneAndAQuarterSeconds) {
  make_manager();
  struct Case {
    size_t fed;
    size_t expected;
  };
  for (const Case c : {Case{7680, 20000}, Case{16320, 16384}}) {
    auto samples = dictate(std::vector<float>(c.fed, 0.2f));
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->size(), c.expected) << c.fed;
    if (c.expected == 20000) {
      EXPECT_EQ(std::count(samples->begin() + 7680, samples->end(), 0.0f), 20000 - 7680);
    }
  }
  auto empty = manager_->try_start_recording("transcribe", 0);
  ASSERT_TRUE(empty.ok());
  auto none = manager_->stop_recording("transcribe", manager_->cancel_generation());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(AudioFixture, SecondStartAndForeignStop) {
  auto& m = make_manager();
  auto first = m.try_start_recording("transcribe", 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->recording_generation, m.recording_generation());
  const int built = host_->streams_built();
  auto second = m.try_start_recording("transcribe_with_post_process", 0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Already recording");
  EXPECT_EQ(host_->streams_built(), built);
  EXPECT_FALSE(m.stop_recording("transcribe_with_post_process", m.cancel_generation()).has_value());
  EXPECT_EQ(m.state().kind, Kind::Recording);
  EXPECT_TRUE(m.is_recording());
  EXPECT_TRUE(m.stop_recording("transcribe", m.cancel_generation()).has_value());
}

TEST_F(AudioFixture, CancelWhileRecordingAndWhileIdle) {
  auto& m = make_manager();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0).ok());
  const uint64_t cancel_before = m.cancel_generation();
  m.cancel_recording();
  EXPECT_EQ(m.cancel_generation(), cancel_before + 1);
  EXPECT_FALSE(m.is_recording());
  EXPECT_FALSE(m.stream_open());
  EXPECT_FALSE(m.stop_recording("transcribe", m.cancel_generation()).has_value());
  const uint64_t generation = m.recording_generation();
  m.cancel_recording();  // idle: only the counters move
  EXPECT_EQ(m.recording_generation(), generation + 1);
  EXPECT_EQ(m.state().kind, Kind::Idle);
}

TEST_F(AudioFixture, CancelDuringTheExtraTailDiscardsTheRecording) {
  settings([](AppSettings& s) { s.extra_recording_buffer_ms = 500; });
  auto& m = make_manager();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0).ok());
  host_->feed(std::vector<float>(4800, 0.2f));
  host_->wait_until_fed();
  const uint64_t generation = m.cancel_generation();
  std::optional<std::vector<float>> result = std::vector<float>{1.0f};
  std::thread stopper([&] { result = m.stop_recording("transcribe", generation); });
  clock_->wait_for_sleepers(1);
  EXPECT_EQ(m.state().kind, Kind::Stopping);
  clock_->advance(std::chrono::milliseconds(100));
  m.cancel_recording();  // while stopping: the stop notices and discards
  clock_->advance(std::chrono::milliseconds(25));
  stopper.join();
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(m.state().kind, Kind::Idle);
}

TEST_F(AudioFixture, ExtraTailIsRecorded) {
  settings([](AppSettings& s) { s.extra_recording_buffer_ms = 100; });
  auto& m = make_manager();
  ASSERT_TRUE(m.try_start_recording("transcribe", 0).ok());
  host_->feed(std::vector<float>(4800, 0.2f));
  host_->wait_until_fed();
  std::optional<std::vector<float>> result;
  std::thread stopper([&] { result = m.stop_recording("transcribe", m.cancel_generation()); });
  clock_->wait_for_sleepers(1);
  host_->feed(std::vector<float>(1600, 0.3f));  // arrives during the tail
  host_->wait_until_fed();
  for (int i = 0; i < 4; ++i) {
    clock_->advance(std::chrono::milliseconds(25));
    if (i < 3) clock_->wait_for_sleepers(1);
  }
  stopper.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(std::count(result->begin(), result->end(), 0.3f), 1600);
}

TEST_F(AudioFixture, AlwaysOnKeepsTheStreamOpen) {
  settings([](AppSettings& s) { s.always_on_microphone = true; });
  auto& m = make_manager();
  EXPECT_TRUE(m.stream_open());
  EXPECT_EQ(m.mode(), MicrophoneMode::AlwaysOn);
  ASSERT_TRUE(dictate(std::vector<float>(4800, 0.2f)).has_value());
  EXPECT_TRUE(m.stream_open());
}

// No microphone at start is an ordinary condition: the manager is made with its stream closed,
// and the stream opens once a device appears, as a dictation on demand would open it then.
TEST_F(AudioFixture, AlwaysOnWithoutAMicrophoneStartsClosedAndOpensWhenOneAppears) {
  settings([](AppSettings& s) { s.always_on_microphone = true; });
  host_->set_default_input(std::nullopt);
  auto created = AudioRecordingManager::create(*app_, slot_, {.clock = clock_});
  ASSERT_TRUE(created.ok()) << created.error();
  manager_ = *created;
  EXPECT_FALSE(manager_->stream_open());
  EXPECT_EQ(manager_->mode(), MicrophoneMode::AlwaysOn);
  const int built = host_->streams_built();
  host_->set_default_input("fake-mic");
  host_->notify_device_change();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!manager_->stream_open() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(manager_->stream_open());
  EXPECT_EQ(host_->streams_built(), built + 1);
  ASSERT_TRUE(dictate(std::vector<float>(4800, 0.2f)).has_value());
  EXPECT_TRUE(manager_->stream_open());
}

TEST_F(AudioFixture, LazyCloseAfterTheIdlePeriod) {
  using std::chrono::seconds;
  settings([](AppSettings& s) { s.lazy_stream_close = true; });
  auto& m = make_manager();
  ASSERT_TRUE(dictate(std::vector<float>(4800, 0.2f)).has_value());
  EXPECT_TRUE(m.stream_open());
  clock_->wait_for_sleepers(1);
  clock_->advance(seconds(20));
  ASSERT_TRUE(dictate(std::vector<float>(4800, 0.2f)).has_value());  // within 30 s: same stream
  clock_->wait_for_sleepers(2);
  clock_->advance(seconds(15));  // 35 s after the first, 15 s after the second
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(m.stream_open());
  clock_->advance(seconds(15));  // 30 s after the second
  EXPECT_TRUE(eventually([&] { return !m.stream_open(); }));
}

TEST_F(AudioFixture, MissingSelectedMicrophoneFallsBackAndResetsTheSetting) {
  settings([](AppSettings& s) { s.selected_microphone = "Unplugged Mic"; });
  auto& m = make_manager();
  ASSERT_TRUE(m.start_microphone_stream().ok());
  EXPECT_EQ(host_->last_stream_device(), "fake-mic");
  EXPECT_FALSE(load_stored_settings(*app_).selected_microphone.has_value());
  const auto events = app_->events_named("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), R"({"setting":"selected_microphone","value":"Default"})");
}

TEST_F(AudioFixture, MissingLidClosedMicrophoneTouchesNoSetting) {
  add_microphone("usb", "USB Mic");
  settings([](AppSettings& s) {
    s.selected_microphone = "USB Mic";
    s.clamshell_microphone = "Dock Mic";
  });
  lid_closed_ = true;
  // A write replaces the file by a new one: the same inode means it was not rewritten.
  const auto settings_inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat((root_ / "data" / "settings_store.json").c_str(), &info), 0);
    return info.st_ino;
  };
  const ino_t written = settings_inode();
  auto& m = make_manager();
  ASSERT_TRUE(m.start_microphone_stream().ok());
  EXPECT_EQ(host_->last_stream_device(), "fake-mic");
  EXPECT_EQ(load_stored_settings(*app_).selected_microphone, "USB Mic");
  EXPECT_EQ(settings_inode(), written);
  EXPECT_TRUE(app_->events_named("settings-changed").empty());
}

TEST_F(AudioFixture, LidDecidesBetweenTheTwoMicrophones) {
  add_microphone("usb", "USB Mic");
  add_microphone("dock", "Dock Mic");
  settings([](AppSettings& s) {
    s.selected_microphone = "USB Mic";
    s.clamshell_microphone = "Dock Mic";
  });
  auto& m = make_manager();
  const AppSettings s = load_stored_settings(*app_);
  EXPECT_EQ(m.resolve_input_device(s).device->id, "usb");
  lid_closed_ = true;
  EXPECT_EQ(m.resolve_input_device(s).device->id, "dock");
}

TEST_F(AudioFixture, DeviceCacheAvoidsListing) {
  add_microphone("usb", "USB Mic");
  settings([](AppSettings& s) { s.selected_microphone = "USB Mic"; });
  auto& m = make_manager();
  const AppSettings s = load_stored_settings(*app_);
  ASSERT_EQ(m.resolve_input_device(s).device->id, "usb");
  const int listings = host_->device_listings();
  EXPECT_EQ(m.resolve_input_device(s).device->id, "usb");
  EXPECT_EQ(host_->device_listings(), listings);
  m.clear_device_cache();
  host_->fail_devices("server gone");
  const auto failed = m.resolve_input_device(s);
  EXPECT_FALSE(failed.device.has_value());
  EXPECT_FALSE(failed.fallback_from.has_value());  // a failed listing reports no fallback
}

TEST_F(AudioFixture, OpenRetriesOnceWithAFreshResolution) {
  auto& m = make_manager();
  host_->fail_next_builds(1, "device busy");
  EXPECT_TRUE(m.start_microphone_stream().ok());
  EXPECT_TRUE(m.stream_open());
  m.stop_microphone_stream();
  host_->fail_next_builds(2, "device busy");
  auto failed = m.start_microphone_stream();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to open recorder: Failed to build input stream: device busy");
  EXPECT_FALSE(m.stream_open());
}

TEST_F(AudioFixture, DeadStreamIsReopened) {
  settings([](AppSettings& s) { s.always_on_microphone = true; });
  auto& m = make_manager();
  const int built = host_->streams_built();
  ASSERT_TRUE(m.start_microphone_stream().ok());  // healthy: nothing happens
  EXPECT_EQ(host_->streams_built(), built);
  host_->raise_stream_error("device unplugged");
  ASSERT_TRUE(m.start_microphone_stream().ok());
  EXPECT_EQ(host_->streams_built(), built + 1);
}

TEST_F(AudioFixture, MuteFollowsThePreviousState) {
  struct Case {
    bool already_muted;
    bool muted_after;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    host_->set_muted_state(c.already_muted);
    auto& m = make_manager();
    m.apply_mute();  // the stream is closed: nothing happens
    EXPECT_EQ(host_->muted(), c.already_muted);
    ASSERT_TRUE(m.try_start_recording("transcribe", 0).ok());
    m.apply_mute();
    EXPECT_TRUE(host_->muted());
    m.remove_mute();
    EXPECT_EQ(host_->muted(), c.muted_after);
    m.apply_mute();
    EXPECT_TRUE(m.stop_recording("transcribe", m.cancel_generation()).has_value());
    EXPECT_EQ(host_->muted(), c.muted_after);  // closing the stream restores silently
  }
}

TEST_F(AudioFixture, PreloadBuildsTheRecorderOnce) {
  auto& m = make_manager();
  AudioRecordingManager::preload_vad_thread(manager_);
  bool have = false;
  m.with_recorder([&](std::unique_ptr<audio::AudioRecorder>& r) { have = r != nullptr; });
  EXPECT_TRUE(have);
  EXPECT_EQ(host_->streams_built(), 0);
}

TEST_F(AudioFixture, LivePreviewSlotGetsTheKeptAudio) {
  make_manager();
  std::vector<float> preview;
  slot_->sender = [&](std::vector<float> chunk) {
    preview.insert(preview.end(), chunk.begin(), chunk.end());
  };
  slot_->active = true;
  auto samples = dictate(std::vector<float>(9600, 0.2f));
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(preview.size(), 9728u);  // the kept frames, before the stop pads the short recording
}

TEST_F(AudioFixture, MissingModelFailsTheRecorderBuild) {
  settings([](AppSettings& s) { s.vad_backend = VadBackend::Silero; });
  std::filesystem::remove(root_ / "res" / "resources" / "models" / "silero_vad_v4.onnx");
  auto& m = make_manager();
  auto st = m.preload_vad();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Failed to create SileroVad: Failed to create VAD: File at `", 0), 0u)
      << st.error();
}

}  // namespace
}  // namespace parlen::testing_audio
