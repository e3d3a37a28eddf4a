#pragma once
// Jobs handed to the GTK main thread from any thread, run strictly in the order given.
// One idle source drains the whole queue; it is added only when the queue was empty, so a
// burst of jobs costs one wake-up of the main loop.

#include <deque>
#include <functional>
#include <mutex>

namespace parlen::platform::shell {

class MainThreadQueue {
 public:
  // False once closed: the job is dropped.
  bool post(std::function<void()> job);
  // For the end of the main loop: refuses every later job and drops the waiting ones.
  void close();

 private:
  static int drain(void* self);

  std::mutex mutex_;  // guards jobs_, scheduled_ and closed_
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace parlen::platform::shell
