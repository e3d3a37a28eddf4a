#pragma once
// An in-memory secret store for tests: it can be switched unavailable, can stand for a
// keyring that needs the user's answer before it takes a secret, and counts calls.

#include <condition_variable>
#include <mutex>

#include "platform/secrets/secret_store.h"

namespace parlen {

class FakeSecretStore : public SecretStore {
 public:
  Result<std::map<std::string, std::string>> load_all() override;
  Status store(const std::string& name, const std::string& secret, SecretPrompt prompt) override;
  Status remove(const std::string& name) override;

  // While unavailable every call fails as an absent service does.
  void set_available(bool available);
  // What a store needs: nothing, or the user's answer to a prompt (no default keyring yet,
  // or a locked one), which the user gives or declines.
  enum class Keyring { Open, PromptAccepted, PromptDeclined };
  void set_keyring(Keyring keyring);
  // Stores that were allowed to prompt.
  int prompting_store_calls() const;
  // While held, a store waits as one waits for the user to answer a prompt.
  void hold_stores(bool held);
  // While held, a read of every secret waits, as one waits for a keyring that does not answer.
  void hold_loads(bool held);
  std::map<std::string, std::string> secrets() const;
  void put(const std::string& name, const std::string& secret);
  int load_calls() const;
  int store_calls() const;

 private:
  mutable std::mutex mutex_;  // guards everything below
  bool available_ = true;
  std::map<std::string, std::string> secrets_;
  int load_calls_ = 0;
  int store_calls_ = 0;
  int prompting_store_calls_ = 0;
  Keyring keyring_ = Keyring::Open;
  std::mutex hold_mutex_;  // guards held_ and loads_held_
  std::condition_variable released_;
  bool held_ = false;        // stores wait
  bool loads_held_ = false;  // reads of every secret wait
};

}  // namespace parlen
