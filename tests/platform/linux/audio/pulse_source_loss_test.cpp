// The recording manager over a real PulseAudio server when the selected microphone goes away
// in the middle of a recording: the server removes the source (as when a USB microphone is
// pulled), the recorder logs the stream error once, the stop still hands back what was
// captured, and the next open falls back to the default source, forgets the missing
// microphone and tells the windows so.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "src/app/in_memory_app_handle.h"
#include "src/audio_toolkit/audio/devices.h"
#include "src/managers/audio/audio_recording_manager.h"
#include "src/settings/settings_store.h"
#include "tests/platform/linux/audio/private_pulse_server.h"
#include "tests/src/managers/history/log_capture.h"

namespace parlen::platform::linux_audio {
namespace {

constexpr std::string_view kStreamErrorLine =
    "Microphone backend reported a stream error; it will be rebuilt";

class SourceLoss : public PrivatePulseServer {
 protected:
  void SetUp() override {
    PrivatePulseServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto module = pactl({"load-module", "module-null-sink", "sink_name=usbsink",
                         "sink_properties=device.description=USB-Mic"});
    ASSERT_TRUE(module.has_value()) << "pactl load-module failed";
    usb_module_ = module->substr(0, module->find_first_of("\r\n"));
    std::filesystem::create_directories(dir_ + "/data");
    app_ = std::make_unique<InMemoryAppHandle>(InMemoryAppHandle::Options{
        .data_dir = dir_ + "/data", .open_windows = {"main", "recording_overlay"}});
    app_->manage<platform::audio::AudioHost>(host_);
  }

  void TearDown() override {
    manager_.reset();
    app_.reset();
    PrivatePulseServer::TearDown();
  }

  // The name the layer gives the USB microphone's source.
  std::string usb_microphone_name() {
    auto inputs = ::parlen::audio::list_input_devices(*host_);
    EXPECT_TRUE(inputs.ok());
    if (!inputs.ok()) return {};
    for (const auto& input : *inputs) {
      if (input.name.find("USB-Mic") != std::string::npos) return input.name;
    }
    return {};
  }

  size_t lines_with(const LogCapture& log, std::string_view text) {
    const auto lines = log.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.find(text) != l.npos; }));
  }

  std::string usb_module_;
  std::unique_ptr<InMemoryAppHandle> app_;
  std::shared_ptr<AudioRecordingManager> manager_;
};

TEST_F(SourceLoss, MicrophoneRemovedWhileRecording) {
  const std::string usb = usb_microphone_name();
  ASSERT_FALSE(usb.empty()) << "the USB-Mic source is not listed";
  (void)update_settings(*app_, [&](AppSettings& s) {
    s.selected_microphone = usb;
    s.vad_backend = VadBackend::Builtin;
    s.lazy_stream_close = false;  // closed at each stop: no idle-close timer outlives the test
  });
  auto created = AudioRecordingManager::create(*app_, std::make_shared<StreamSenderSlot>());
  ASSERT_TRUE(created.ok()) << created.error();
  manager_ = *created;
  LogCapture log;

  auto started = manager_->try_start_recording("transcribe", 0);
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(started->first_samples.recv().has_value());  // audio flows from the USB source
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  ASSERT_TRUE(pactl({"unload-module", usb_module_}).has_value());
  bool reported = false;
  for (int i = 0; i < 500 && !reported; ++i) {
    reported = lines_with(log, kStreamErrorLine) > 0;
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(reported) << "no stream error was logged after the source went away";

  const auto samples = manager_->stop_recording("transcribe", manager_->cancel_generation());
  ASSERT_TRUE(samples.has_value());
  EXPECT_FALSE(samples->empty());  // what was captured before the source went away
  EXPECT_EQ(lines_with(log, kStreamErrorLine), 1u);
  EXPECT_TRUE(app_->events_named("settings-changed").empty());  // nothing is decided before the next open

  auto again = manager_->try_start_recording("transcribe", 0);
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(again->first_samples.recv().has_value());  // audio flows from the default source
  EXPECT_TRUE(log.has({"Using device", "Null Output"}));
  EXPECT_FALSE(load_stored_settings(*app_).selected_microphone.has_value());
  const auto events = app_->events_named("settings-changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), R"({"setting":"selected_microphone","value":"Default"})");
  (void)manager_->stop_recording("transcribe", manager_->cancel_generation());
}

}  // namespace
}  // namespace parlen::platform::linux_audio
