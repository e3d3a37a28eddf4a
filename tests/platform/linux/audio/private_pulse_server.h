#pragma once
// A private PulseAudio server for one test: its own runtime folder and socket, one null sink
// ("nullsink", whose monitor is the default source), no modules beyond those. The test skips
// when no server can be started (no pulseaudio program, or it refuses to run here).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/pulse_audio_host.h"
#include "tests/platform/linux/test_processes.h"
#include "tests/support/scratch_dir.h"

namespace parlen::platform::linux_audio {

// Points this process's PulseAudio clients, and servers it starts, at a runtime folder and
// socket under `dir` (made here), away from the user's own server. Returns the runtime folder.
inline std::string use_pulse_runtime_in(const std::string& dir) {
  const std::string runtime = dir + "/xdg";
  ::mkdir(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + runtime + "/pulse/native").c_str(), 1);
  ::setenv("HOME", dir.c_str(), 1);
  return runtime;
}

// A pulseaudio in the foreground on the runtime folder set above, with the socket module and
// one null sink only; nothing when it cannot be started.
inline std::optional<testing_processes::ChildProcess> start_private_pulseaudio() {
  return testing_processes::ChildProcess::start(
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--load=module-native-protocol-unix",
       "--load=module-null-sink sink_name=nullsink", "--log-target=stderr", "--log-level=error"});
}

class PrivatePulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_processes::on_path("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    use_pulse_runtime_in(dir_);
    server_ = start_private_pulseaudio();
    if (!server_) GTEST_SKIP() << "cannot start pulseaudio";
    for (int i = 0; i < 100 && !host_; ++i) {
      auto host = PulseAudioHost::connect("parlen-test");
      if (host.ok()) {
        host_ = *host;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!host_) GTEST_SKIP() << "no PulseAudio server reachable";
  }

  void TearDown() override {
    host_.reset();
    server_.reset();
  }

  // Runs pactl against this server: what it printed, or nothing when it failed.
  std::optional<std::string> pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    const std::string output = dir_ + "/pactl.out";
    auto tool = testing_processes::ChildProcess::start(std::move(args), {}, output);
    if (!tool || tool->wait() != 0) return std::nullopt;
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  parlen_test::ScratchDir scratch_{"pulse"};
  const std::string dir_ = scratch_.path().string();
  std::optional<testing_processes::ChildProcess> server_;
  std::shared_ptr<PulseAudioHost> host_;
};

}  // namespace parlen::platform::linux_audio
