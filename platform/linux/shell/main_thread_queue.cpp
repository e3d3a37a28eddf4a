/*
 * post queues work under mutex_ and starts drain through GLib unless one is already due; drain
 * then swaps out whole batches until it finds the queue empty.
 */
#include "platform/linux/shell/main_thread_queue.h"

#include <glib.h>

namespace parlen::platform::shell {

bool MainThreadQueue::post(std::function<void()> job) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  // Called with mutex_ released: on a thread that can take the main context, GLib runs drain right
  // here, and drain locks mutex_ itself.
  if (schedule) g_main_context_invoke(nullptr, &MainThreadQueue::drain, this);
  return true;
}

void MainThreadQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(jobs_);
}

int MainThreadQueue::drain(void* self) {
  auto* queue = static_cast<MainThreadQueue*>(self);
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(queue->mutex_);
      if (queue->jobs_.empty()) {
        queue->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      batch.swap(queue->jobs_);
    }
    for (auto& job : batch) job();
  }
}

}  // namespace parlen::platform::shell
