// The way out of the process: no thread of the application may still run while std::exit
// destroys static objects, or it uses them after their end (a crash at exit under load).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "src/lib/exit.h"
#include "src/lib/headless_setup.h"
#include "tests/src/managers/transcription/transcription_test_env.h"

namespace parlen::testing {
namespace {

constexpr int kExpectedStatus = 7;
constexpr int kUsedAfterDestruction = 99;

std::atomic<bool> statics_destroyed{false};

// The last static object built is the first destroyed; its destructor marks that moment and
// gives a thread that would use statics afterwards time to show itself.
struct DestructionMark {
  ~DestructionMark() {
    statics_destroyed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

class ExitPathTest : public TranscriptionTestEnv {};

TEST_F(ExitPathTest, ExitStopsTheIdleWatcherBeforeStaticsGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TranscriptionManager::Options options;
        options.idle_check_period = std::chrono::milliseconds(0);
        // Runs on the watcher with every check, as any use of a static object would.
        options.is_recording = [] {
          if (statics_destroyed) ::_exit(kUsedAfterDestruction);
          return false;
        };
        create(options);
        app_->manage(models_);
        app_->manage(manager_);
        ASSERT_TRUE(setup_managers(*app_).ok());
        static DestructionMark mark;
        exit_process(kExpectedStatus);
      },
      ::testing::ExitedWithCode(kExpectedStatus), "");
}

}  // namespace
}  // namespace parlen::testing
