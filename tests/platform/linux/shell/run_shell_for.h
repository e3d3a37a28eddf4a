#pragma once
// Runs a shell's main loop for a while, so that the window system maps its windows and their
// pages load, then ends it, for tests that look at the windows afterwards.

#include <chrono>
#include <thread>

#include "platform/shell/shell.h"

namespace parlen::testing {

inline void run_shell_for(platform::shell::Shell& shell, std::chrono::milliseconds duration) {
  std::thread stopper([&shell, duration] {
    std::this_thread::sleep_for(duration);
    shell.quit(0);
  });
  shell.run();
  stopper.join();
}

}  // namespace parlen::testing
