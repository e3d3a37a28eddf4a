#pragma once
// An in-memory secret store for tests: it can be switched unavailable and counts calls.

#include <mutex>

#include "platform/secrets/secret_store.h"

namespace parlen {

class FakeSecretStore : public SecretStore {
 public:
  Result<std::map<std::string, std::string>> load_all() override;
  Status store(const std::string& name, const std::string& secret) override;
  Status remove(const std::string& name) override;

  // While unavailable every call fails as an absent service does.
  void set_available(bool available);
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
};

}  // namespace parlen
