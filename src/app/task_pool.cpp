#include "src/app/task_pool.h"

#include <system_error>
#include <utility>

namespace parlen {

TaskPool::TaskPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void TaskPool::post(std::function<void()> job) {
  std::lock_guard threads_lock(threads_mutex_);
  bool start_thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // Each idle thread takes one job; the jobs beyond them want a new thread, while allowed.
    start_thread = state_->jobs.size() > state_->idle && threads_.size() < max_threads_;
  }
  state_->wake.notify_one();
  if (!start_thread) return;
  try {
    threads_.emplace_back([state = state_] { run(state); });
  } catch (const std::system_error&) {
    if (!threads_.empty()) return;  // the running threads get to the job in turn
    std::lock_guard lock(state_->mutex);
    state_->jobs.pop_back();
    throw;
  }
}

void TaskPool::run(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    --state->idle;
    if (state->jobs.empty()) return;  // stopping, and nothing left to run
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    // The job's captures go here, outside the lock: they may own what ends the pool.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace parlen
