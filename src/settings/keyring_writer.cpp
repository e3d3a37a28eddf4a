#include "src/settings/keyring_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace parlen {

struct KeyringWriter::State {
  struct Job {
    std::string id;
    std::optional<std::string> key;  // none: remove
    SecretPrompt prompt = SecretPrompt::Never;
  };

  std::shared_ptr<SecretStore> store;
  Settled settled;
  std::mutex mutex;  // guards what follows
  std::condition_variable idle;
  std::deque<Job> waiting;
  bool working = false;  // the worker thread exists

  static void work(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    while (!state->waiting.empty()) {
      Job job = std::move(state->waiting.front());
      state->waiting.pop_front();
      lock.unlock();
      Outcome outcome{job.id, !job.key.has_value(), {}};
      outcome.status =
          job.key ? state->store->store(job.id, *job.key, job.prompt) : state->store->remove(job.id);
      if (state->settled) state->settled(outcome);
      lock.lock();
    }
    state->working = false;
    state->idle.notify_all();
  }

  void add(Job job) {
    std::lock_guard lock(mutex);
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (it->id != job.id) continue;
      waiting.erase(it);
      break;
    }
    waiting.push_back(std::move(job));
    if (working) return;
    working = true;
    std::thread(work, shared_from_state()).detach();
  }

  std::shared_ptr<State> shared_from_state() { return self.lock(); }
  std::weak_ptr<State> self;
};

KeyringWriter::KeyringWriter(std::shared_ptr<SecretStore> store, Settled settled)
    : state_(std::make_shared<State>()) {
  state_->store = std::move(store);
  state_->settled = std::move(settled);
  state_->self = state_;
}

void KeyringWriter::store(const std::string& id, const std::string& key, SecretPrompt prompt) {
  state_->add(State::Job{id, key, prompt});
}

void KeyringWriter::remove(const std::string& id) {
  state_->add(State::Job{id, std::nullopt, SecretPrompt::Allowed});
}

bool KeyringWriter::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [&] { return !state_->working; });
}

}  // namespace parlen
