#include "platform/linux/shell/main_thread_queue.h"

#include <glib.h>

namespace parlen::platform::shell {

void MainThreadQueue::post(std::function<void()> job) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  if (schedule) g_main_context_invoke(nullptr, &MainThreadQueue::drain, this);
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
