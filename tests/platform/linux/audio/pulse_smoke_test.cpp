// One smoke test against a real PulseAudio server: it starts a private server with a null
// sink, records a second from the sink's monitor through the PulseAudio layer and the
// recorder, plays a short sound and toggles the output mute. It skips when no server can
// be started (no pulseaudio program, or it refuses to run here).

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/linux/audio/pulse_audio_host.h"
#include "src/audio_toolkit/audio/devices.h"
#include "src/audio_toolkit/audio/recorder.h"

extern char** environ;

namespace parlen::platform::linux_audio {
namespace {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p(path);
  for (size_t start = 0; start <= p.size();) {
    const size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

class PulseSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    char tmpl[] = "/tmp/parlen_pulse_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string runtime = dir_ + "/xdg";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + runtime + "/pulse/native").c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    // An argument vector, no shell.
    std::vector<std::string> args = {"pulseaudio",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "-n",
                                     "--load=module-native-protocol-unix",
                                     "--load=module-null-sink sink_name=nullsink",
                                     "--log-target=stderr",
                                     "--log-level=error"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&server_, "pulseaudio", nullptr, nullptr, argv.data(), environ) != 0) {
      server_ = 0;
      GTEST_SKIP() << "cannot start pulseaudio";
    }
    for (int i = 0; i < 100 && !host_; ++i) {
      auto host = PulseAudioHost::connect("parlen-smoke");
      if (host.ok())
        host_ = *host;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!host_) GTEST_SKIP() << "no PulseAudio server reachable";
  }

  void TearDown() override {
    host_.reset();
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      int status = 0;
      ::waitpid(server_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  pid_t server_ = 0;
  std::shared_ptr<PulseAudioHost> host_;
};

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
