#pragma once
// Jobs for one thread, queued from any thread and run when that thread drains the queue: the
// main-thread queue of the in-memory application handle and of the display-less shell.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace parlen {

class JobQueue {
 public:
  // Queues `job`; false, and the job is dropped, once the queue is closed.
  bool push(std::function<void()> job);
  // Runs the queued jobs, and any they queue, on the calling thread until none is left;
  // how many ran.
  size_t drain();
  // Takes no more jobs; those queued stay for a last drain.
  void close();
  bool closed() const;
  // Drops the queued jobs; they are destroyed outside the lock, since what they hold may
  // queue again as it goes.
  void discard();

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
};

}  // namespace parlen
