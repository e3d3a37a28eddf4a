#pragma once
// An unbounded queue between one producing and one consuming side. The producer never
// waits, so a stalled consumer cannot hold up the system's event delivery; either side can
// close, after which sends fail and receives drain what is left, then report closed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace parlen::keyhook {

template <class T>
class EventChannel {
 public:
  enum class Wait { Value, Timeout, Closed };

  // False when the receiving side is gone.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_closed_ || sender_closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Waits for a value until `deadline`; Closed once the sender is gone and the queue empty.
  Wait recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || sender_closed_; });
    out = pop_locked();
    if (out) return Wait::Value;
    return sender_closed_ ? Wait::Closed : Wait::Timeout;
  }

  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
    }
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    queue_.clear();
  }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
};

}  // namespace parlen::keyhook
