// One smoke test against a real PulseAudio server: it records a second from a private
// server's null sink monitor through the PulseAudio layer and the recorder, plays a short
// sound and toggles the output mute.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/audio_toolkit/audio/devices.h"
#include "src/audio_toolkit/audio/recorder.h"
#include "tests/platform/linux/audio/private_pulse_server.h"

namespace parlen::platform::linux_audio {
namespace {

using PulseSmoke = PrivatePulseServer;

TEST_F(PulseSmoke, RecordsASecondFromTheNullSource) {
  auto inputs = ::parlen::audio::list_input_devices(*host_);
  ASSERT_TRUE(inputs.ok()) << inputs.error();
  ASSERT_FALSE(inputs->empty());
  auto outputs = ::parlen::audio::list_output_devices(*host_);
  ASSERT_TRUE(outputs.ok());
  ASSERT_EQ(outputs->size(), 1u);

  ::parlen::audio::AudioRecorder recorder(::parlen::audio::RecorderParts{.host = host_});
  ASSERT_TRUE(recorder.rebuild_capture_stream(std::nullopt).ok());
  auto first = recorder.start(0);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->recv().has_value());  // audio flows
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto samples = recorder.stop();
  ASSERT_TRUE(samples.ok()) << samples.error();
  EXPECT_GE(samples->size(), 12000u);
  EXPECT_LE(samples->size(), 48000u);
  EXPECT_EQ(samples->size() % 480, 0u);
  recorder.close();
}

TEST_F(PulseSmoke, PlaysAndMutes) {
  auto sink = host_->default_output_device();
  ASSERT_TRUE(sink.ok());
  auto stream = host_->open_output_stream(*sink);
  ASSERT_TRUE(stream.ok()) << stream.error();
  std::vector<float> tone((*stream)->sample_rate() / 20 * (*stream)->channels(), 0.1f);
  EXPECT_TRUE((*stream)->write(tone).ok());
  EXPECT_TRUE((*stream)->drain().ok());

  ASSERT_TRUE(host_->set_output_muted(true).ok());
  EXPECT_TRUE(*host_->output_muted());
  ASSERT_TRUE(host_->set_output_muted(false).ok());
  EXPECT_FALSE(*host_->output_muted());
}

}  // namespace
}  // namespace parlen::platform::linux_audio
