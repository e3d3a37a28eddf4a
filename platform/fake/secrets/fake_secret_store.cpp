/*
 * Keeps secrets in a map and passes loads and stores through a hold that blocks, then the
 * availability flag, and stores also through the keyring state. The hold has its own mutex, so a
 * waiting call leaves the test free to read counters, change state or lift the hold. Loads and
 * stores are counted after the hold and before the other checks: failed ones count, waiting ones
 * do not yet.
 */
#include "platform/fake/secrets/fake_secret_store.h"

#include "platform/fake/locked_access.h"

namespace parlen {

namespace {
Error unavailable() {
  return make_error("The secret service is not available");
}
}  // namespace

Result<std::map<std::string, std::string>> FakeSecretStore::load_all() {
  {
    std::unique_lock hold(hold_mutex_);
    // The condition is tested again at each wake-up, because lifting the hold on stores wakes this
    // wait too.
    released_.wait(hold, [&] { return !loads_held_; });
  }
  std::lock_guard lock(mutex_);
  ++load_calls_;
  if (!available_) return unavailable();
  return secrets_;
}

Status FakeSecretStore::store(const std::string& name, const std::string& secret, SecretPrompt prompt) {
  {
    std::unique_lock hold(hold_mutex_);
    released_.wait(hold, [&] { return !held_; });
  }
  std::lock_guard lock(mutex_);
  ++store_calls_;
  if (prompt == SecretPrompt::Allowed) ++prompting_store_calls_;
  if (!available_) return unavailable();
  // With PromptAccepted, a store under SecretPrompt::Never fails and changes nothing; the first
  // one allowed to prompt opens the keyring, and later Never stores then succeed. PromptDeclined
  // stays until set_keyring() changes it.
  if (keyring_ != Keyring::Open) {
    if (prompt == SecretPrompt::Never)
      return make_error("Failed to store the secret '" + name + "': the keyring is locked");
    if (keyring_ == Keyring::PromptDeclined)
      return make_error("Failed to store the secret '" + name + "': the prompt was dismissed");
    keyring_ = Keyring::Open;  // the user answered: the keyring is open from now on
  }
  secrets_[name] = secret;
  return {};
}

Status FakeSecretStore::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!available_) return unavailable();
  // Removing an unknown name succeeds too.
  secrets_.erase(name);
  return {};
}

void FakeSecretStore::set_available(bool available) {
  platform::fake::write_locked(mutex_, available_, available);
}

std::map<std::string, std::string> FakeSecretStore::secrets() const {
  return platform::fake::read_locked(mutex_, secrets_);
}

void FakeSecretStore::put(const std::string& name, const std::string& secret) {
  std::lock_guard lock(mutex_);
  secrets_[name] = secret;
}

int FakeSecretStore::load_calls() const {
  return platform::fake::read_locked(mutex_, load_calls_);
}

void FakeSecretStore::hold_stores(bool held) {
  {
    std::lock_guard hold(hold_mutex_);
    held_ = held;
  }
  // Loads and stores wait on this one variable, so waking a single waiter could pick one that is
  // still held.
  released_.notify_all();
}

void FakeSecretStore::hold_loads(bool held) {
  {
    std::lock_guard hold(hold_mutex_);
    loads_held_ = held;
  }
  released_.notify_all();
}

void FakeSecretStore::set_keyring(Keyring keyring) {
  platform::fake::write_locked(mutex_, keyring_, keyring);
}

int FakeSecretStore::prompting_store_calls() const {
  return platform::fake::read_locked(mutex_, prompting_store_calls_);
}

int FakeSecretStore::store_calls() const {
  return platform::fake::read_locked(mutex_, store_calls_);
}

}  // namespace parlen
