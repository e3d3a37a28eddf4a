/*
 * One mutex guards the deque and the closed flag, and drain() runs each job with it released, so a
 * job may push to or close its own queue.
 */
#include "base/job_queue.h"

#include <utility>

namespace parlen {

bool JobQueue::push(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  return true;
}

size_t JobQueue::drain() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++ran;
  }
}

void JobQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool JobQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void JobQueue::discard() {
  // Declared before the lock, so it is destroyed after the unlock.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(jobs_);
}

}  // namespace parlen
