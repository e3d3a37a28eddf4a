#pragma once
// Writes API keys into the secret store on a thread of its own, one call at a time, in the
// order they were asked for, so that no caller waits for the keyring: a store that may prompt
// blocks until the user has answered the desktop's question, however long that takes, and
// neither the main thread nor the settings lock may wait that long.
//
// Threads: every member may be called from any thread. The worker thread starts when there is
// work and ends when there is none; it never needs joining, so it may outlive its writer (it
// finishes the work already asked for). `settled` runs on that thread, with no lock held.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/secrets/secret_store.h"

namespace parlen {

class KeyringWriter {
 public:
  struct Outcome {
    std::string id;
    bool removal = false;
    Status status;  // the store's answer; its text never holds the key
  };
  using Settled = std::function<void(const Outcome&)>;

  KeyringWriter(std::shared_ptr<SecretStore> store, Settled settled);

  // Puts `key` under `id`. A call for an id still waiting replaces that one.
  void store(const std::string& id, const std::string& key, SecretPrompt prompt);
  // Deletes what is kept under `id`.
  void remove(const std::string& id);
  // Waits until nothing is waiting or being written, at most `limit`; whether it came to rest.
  bool wait_until_idle(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace parlen
