#include "src/lib/exit.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "src/settings/settings_store.h"

namespace parlen {

namespace {

// Guarded by exit_steps_mutex(); taken out whole by the one exit that runs them.
std::mutex& exit_steps_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::function<void()>>& exit_steps() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

void run_exit_steps() {
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(exit_steps_mutex());
    steps.swap(exit_steps());
  }
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)();
}

}  // namespace

void add_exit_step(std::function<void()> step) {
  std::lock_guard lock(exit_steps_mutex());
  exit_steps().push_back(std::move(step));
}

void exit_process(int status) {
  run_exit_steps();
  // A settings write that failed earlier is retried here, so that nothing is lost on the way out.
  if (auto flushed = flush_settings(); !flushed)
    std::fprintf(stderr, "error: Failed to save settings on exit: %s\n", flushed.error().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void exit_fatal(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "fatal: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
  exit_process(kFatalExitStatus);
}

}  // namespace parlen
