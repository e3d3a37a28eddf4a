#pragma once
// A pool of at most a fixed number of threads that run queued jobs in order of arrival.
// Threads start on demand (a job arrives and none is idle) and stay until the pool ends.
//
// Threads: post() from any thread; the pool's threads run the jobs. The shared state (queue,
// idle count, stop flag) is guarded by State::mutex; each thread holds the state, so a pool
// that ends on one of its own threads (a job dropped the last owner) leaves that thread a
// valid queue to find empty on its way out.
//
// Lifetime: the destructor lets the threads finish every queued job, then joins them; a
// pool thread that runs the destructor itself is detached instead.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace parlen {

class TaskPool {
 public:
  explicit TaskPool(size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a job. Throws std::system_error when no thread runs and none can be started.
  void post(std::function<void()> job);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  const size_t max_threads_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex threads_mutex_;  // guards threads_; taken before State::mutex
  std::vector<std::thread> threads_;
};

}  // namespace parlen
