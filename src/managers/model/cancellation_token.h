#pragma once
// A cancellation token shared between a download and whoever may stop it. Copies share one
// state. Tokens form a tree: cancelling a token cancels every child made from it but never
// its parent, so a stall watchdog can end one attempt without it reading as the user's cancel.
// A listener lets a waiting transfer wake at once instead of polling the flag.
//
// Threads: every method may be called from any thread. `mutex` guards the listeners and
// children; listeners run under it, so a Subscription's destruction waits for a running
// listener and a listener never outlives what it points at. Listeners must be short and must
// not touch this token.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace parlen {

class CancellationToken {
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::map<uint64_t, std::function<void()>> listeners;
    std::vector<std::weak_ptr<State>> children;
    uint64_t next_listener = 0;
  };

 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const { cancel_state(state_); }
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  // A token that is cancelled with this one (or on its own); already cancelled when this is.
  CancellationToken child() const {
    CancellationToken made;
    {
      std::lock_guard lock(state_->mutex);
      state_->children.push_back(made.state_);
    }
    if (is_cancelled()) made.cancel();
    return made;
  }

  // Keeps a listener registered for its lifetime.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    Subscription(Subscription&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      reset();
      state_ = std::move(other.state_);
      id_ = other.id_;
      return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->listeners.erase(id_);
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // Runs `listener` once when the token is cancelled: at once when it already is.
  [[nodiscard]] Subscription on_cancel(std::function<void()> listener) const {
    std::lock_guard lock(state_->mutex);
    if (is_cancelled()) {
      listener();
      return {};
    }
    const uint64_t id = state_->next_listener++;
    state_->listeners.emplace(id, std::move(listener));
    return Subscription(state_, id);
  }

 private:
  static void cancel_state(const std::shared_ptr<State>& state) {
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled.exchange(true, std::memory_order_acq_rel)) return;
      for (auto& [id, listener] : state->listeners) listener();
      state->listeners.clear();
      children.swap(state->children);
    }
    for (const auto& weak : children) {
      if (auto child = weak.lock()) cancel_state(child);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace parlen
