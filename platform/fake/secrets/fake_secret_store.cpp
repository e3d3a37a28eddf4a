#include "platform/fake/secrets/fake_secret_store.h"

#include "platform/fake/locked_access.h"

namespace parlen {

namespace {
Error unavailable() {
  return make_error("The secret service is not available");
}
}  // namespace

Result<std::map<std::string, std::string>> FakeSecretStore::load_all() {
  std::lock_guard lock(mutex_);
  ++load_calls_;
  if (!available_) return unavailable();
  return secrets_;
}

Status FakeSecretStore::store(const std::string& name, const std::string& secret) {
  std::lock_guard lock(mutex_);
  ++store_calls_;
  if (!available_) return unavailable();
  secrets_[name] = secret;
  return {};
}

Status FakeSecretStore::remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!available_) return unavailable();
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

int FakeSecretStore::store_calls() const {
  return platform::fake::read_locked(mutex_, store_calls_);
}

}  // namespace parlen
