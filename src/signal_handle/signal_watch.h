#pragma once
// SIGUSR1 and SIGUSR2, read on a thread of their own. The application's threads block both
// (block_remote_signals, before its first thread starts); the thread that waits on a watch
// unblocks them for itself. A handler that only notes the signal and wakes the waiting thread
// also serves threads the application did not start (libraries start some before main), so
// no signal ever falls to its default action. Signals come as batches: every signal that
// arrived since the previous batch, once each, lowest number first. One watch per process.

#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"

namespace parlen {

// Blocks SIGUSR1 and SIGUSR2 in the calling thread, and so in every thread it starts later.
void block_remote_signals();

class SignalWatch {
 public:
  // Installs the handler; fails when its wake-up pipe or the handler cannot be set up.
  static Result<std::unique_ptr<SignalWatch>> create();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Blocks until signals arrive; none once the watch is closed or its pipe fails.
  std::optional<std::vector<int>> wait_batch();
  // Ends a wait_batch in progress and every later one. Any thread.
  void close();

 private:
  SignalWatch(int wake_read, int close_read, int close_write)
      : wake_read_(wake_read), close_read_(close_read), close_write_(close_write) {}
  int wake_read_;
  int close_read_;
  int close_write_;
};

}  // namespace parlen
