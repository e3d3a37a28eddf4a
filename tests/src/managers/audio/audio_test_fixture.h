/*
 * Sets up and tears down what an audio test runs in. SetUp lays out data and resource folders,
 * then builds the app handle, the fake sound host and the clock, and turns on the built-in voice
 * detector in the settings. A test changes settings if it needs to, calls make_manager, and then
 * runs dictations through dictate, which drives the manager and the host together. The manager
 * sleeps on FakeClock, so a timer ends when a test or TearDown advances it and not as real time
 * passes.
 */
#pragma once
// A recording manager over the fake sound system, an in-memory application with a real
// settings store in a temporary folder, and a clock the test moves by hand.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "platform/fake/audio/fake_audio_host.h"
#include "src/app/in_memory_app_handle.h"
#include "src/managers/audio/audio_recording_manager.h"
#include "src/settings/settings_store.h"
#include "tests/support/eventually.h"

namespace parlen::testing_audio {

// Time here is base_ plus offset_, and advance is the one place that changes offset_. The mutex
// guards offset_ and sleepers_, and both kinds of waiter share one condition variable, which is
// why every signal is notify_all.
class FakeClock : public ManagerClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mutex_);
    return base_ + offset_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::unique_lock lock(mutex_);
    // The deadline is fixed on entry: at offset 100 a sleep of 50 ends once the offset reaches
    // 150, whether by one advance or several. A zero sleep returns without blocking, since the
    // predicate is tested first.
    const auto until = offset_ + d;
    ++sleepers_;
    // Wakes a test blocked in wait_for_sleepers, which must see the new count before it moves the
    // clock.
    changed_.notify_all();
    changed_.wait(lock, [&] { return offset_ >= until; });
    --sleepers_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    offset_ += d;
    changed_.notify_all();
  }
  // Blocks until at least `n` threads sleep on this clock.
  void wait_for_sleepers(int n) {
    // Call this before advance when another thread is about to sleep. If the clock moved first,
    // that thread would compute its deadline from the later offset and stay asleep.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds offset_{0};
  int sleepers_ = 0;
};

using parlen_test::eventually;

// Returns an empty vector when the file cannot be opened. The buffer has one float per frame, so
// the file must be mono.
inline std::vector<float> read_wav(const std::string& path) {
  // Zeroed because libsndfile expects the format field to be 0 when a file is opened for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

class AudioFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name together keep test processes that run side by side out of each
    // other's folders.
    root_ = std::filesystem::temp_directory_path() /
            ("parlen_audio_" + std::to_string(::getpid()) + "_" + info->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "data");
    std::filesystem::create_directories(root_ / "res" / "resources" / "models");
    // The link gives the model the file name silero_vad_v4.onnx under the resources folder.
    // Creating a link does not check its target, so a missing dependency shows up later, when the
    // model is opened.
    std::filesystem::create_symlink(std::string(PARLEN_DEPS_DIR) + "/vad-web-0.0.31/silero_vad_legacy.onnx",
                                    root_ / "res" / "resources" / "models" / "silero_vad_v4.onnx");
    for (const char* sound : {"marimba_start.wav", "marimba_stop.wav", "pop_start.wav", "pop_stop.wav"})
      std::filesystem::create_symlink(std::string(PARLEN_RESOURCES_DIR) + "/" + sound,
                                      root_ / "res" / "resources" / sound);
    app_ = std::make_unique<InMemoryAppHandle>(
        InMemoryAppHandle::Options{.data_dir = root_ / "data",
                                   .resources_dir = root_ / "res",
                                   .open_windows = {"main", "recording_overlay"}});
    host_ = platform::fake::FakeAudioHost::with_microphone(16000);
    app_->manage<platform::audio::AudioHost>(host_);
    clock_ = std::make_shared<FakeClock>();
    settings([](AppSettings& s) { s.vad_backend = VadBackend::Builtin; });
  }

  void TearDown() override {
    clock_->advance(std::chrono::hours(1));  // lets pending idle-close timers finish
    // The manager was created over *app_, so it is let go before the app, and the folder goes
    // last, when neither is held here any more.
    manager_.reset();
    app_.reset();
    std::filesystem::remove_all(root_);
  }

  void settings(const std::function<void(AppSettings&)>& change) { (void)update_settings(*app_, change); }

  AudioRecordingManager& make_manager() {
    AudioRecordingManager::Options options;
    options.clock = clock_;
    // A callback and not a value: a test can flip lid_closed_ after the manager exists and the
    // next call sees it.
    options.is_clamshell_closed = [this] { return lid_closed_.load(); };
    auto created = AudioRecordingManager::create(*app_, slot_, options);
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    manager_ = *created;
    app_->manage(manager_);
    return *manager_;
  }

  // One dictation: start, feed, stop.
  std::optional<std::vector<float>> dictate(const std::vector<float>& audio, uint8_t vad_mode = 0) {
    // Needs make_manager first. A failed start fails the test and gives nullopt, before any audio
    // is fed.
    auto started = manager_->try_start_recording("transcribe", vad_mode);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (!started.ok()) return std::nullopt;
    host_->feed(audio);
    // Stopping before the host has handed over all the samples could cut the end off the
    // recording.
    host_->wait_until_fed();
    return manager_->stop_recording("transcribe", manager_->cancel_generation());
  }

  void add_microphone(const std::string& id, const std::string& name) {
    platform::fake::FakeAudioHost::Device mic;
    mic.id = id;
    mic.name = name;
    // The default format lies inside the one range offered below, 16000 Hz mono float, so the
    // device is consistent with itself.
    mic.default_input =
        platform::audio::InputConfig{16000, 1, platform::audio::SampleFormat::F32, std::nullopt};
    mic.input_ranges = {
        platform::audio::InputConfigRange{16000, 16000, 1, platform::audio::SampleFormat::F32}};
    host_->add_device(mic);
  }

  std::filesystem::path root_;
  std::unique_ptr<InMemoryAppHandle> app_;
  std::shared_ptr<platform::fake::FakeAudioHost> host_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<StreamSenderSlot> slot_ = std::make_shared<StreamSenderSlot>();
  std::shared_ptr<AudioRecordingManager> manager_;
  // Atomic because the manager may call the callback from a thread other than the test's.
  std::atomic<bool> lid_closed_{false};
};

}  // namespace parlen::testing_audio
