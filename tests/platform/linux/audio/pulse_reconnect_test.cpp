// A host that follows the sound server: made while no server runs, it answers "no sound
// server" instead of failing to exist, connects when a server appears, notices its loss and
// connects again to the next one, telling its device-change listeners each time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/linux/audio/pulse_audio_host.h"
#include "tests/platform/linux/audio/private_pulse_server.h"
#include "tests/platform/linux/test_processes.h"
#include "tests/support/eventually.h"

namespace parlen::platform::linux_audio {
namespace {

using parlen_test::eventually;

class FollowedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_processes::on_path("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    use_pulse_runtime_in(dir_);
  }
  void TearDown() override { server_.reset(); }
  void start_server() {
    server_ = start_private_pulseaudio();
    ASSERT_TRUE(server_.has_value());
  }

  parlen_test::ScratchDir scratch_{"pulse-follow"};
  const std::string dir_ = scratch_.path().string();
  std::optional<testing_processes::ChildProcess> server_;
};

TEST_F(FollowedServer, ConnectsWhenTheServerAppearsAndAgainAfterARestart) {
  EXPECT_FALSE(PulseAudioHost::connect("parlen-test").ok()) << "a plain connect still needs a server";
  auto made = PulseAudioHost::follow("parlen-test");
  ASSERT_TRUE(made.ok()) << made.error();
  auto host = *made;
  EXPECT_FALSE(host->connected());
  auto none = host->default_input_device();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), PulseAudioHost::kNoServer);

  std::atomic<int> notices{0};
  auto subscription = host->subscribe_device_changes([&] { ++notices; });
  ASSERT_TRUE(subscription.ok());

  start_server();
  ASSERT_TRUE(eventually([&] { return host->connected(); }));
  EXPECT_TRUE(host->default_input_device().ok());
  EXPECT_TRUE(eventually([&] { return notices.load() >= 1; }));

  const int before_loss = notices.load();
  server_.reset();
  ASSERT_TRUE(eventually([&] { return !host->connected(); }));
  EXPECT_TRUE(eventually([&] { return notices.load() > before_loss; }));
  EXPECT_FALSE(host->devices().ok());

  start_server();
  ASSERT_TRUE(eventually([&] { return host->connected(); }));
  auto devices = host->devices();
  ASSERT_TRUE(devices.ok());
  EXPECT_FALSE(devices->empty());
  // The subscription was renewed on the new connection: a new sink is noticed.
  const int before_sink = notices.load();
  auto pactl =
      testing_processes::ChildProcess::start({"pactl", "load-module", "module-null-sink", "sink_name=other"});
  ASSERT_TRUE(pactl.has_value());
  EXPECT_EQ(pactl->wait(), 0);
  EXPECT_TRUE(eventually([&] { return notices.load() > before_sink; }));
}

}  // namespace
}  // namespace parlen::platform::linux_audio
