#pragma once
// Secrets at rest (API keys): the desktop's secret service behind a narrow interface.
// Linux implementation: platform/linux/secrets (libsecret, the freedesktop Secret
// Service); test double: platform/fake/secrets. A program without a secret store (for
// example in portable mode) simply has none and keeps its secrets in its own 0600 file.
//
// Implementations must be callable from any thread. Error texts never carry a secret.

#include <map>
#include <string>

#include "base/result.h"

namespace parlen {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Every secret this application keeps, by name; an error when the service cannot be
  // reached or will not hand them out (for example a locked keyring).
  virtual Result<std::map<std::string, std::string>> load_all() = 0;
  // Creates or replaces one secret.
  virtual Status store(const std::string& name, const std::string& secret) = 0;
  // Deletes one secret; deleting one that does not exist succeeds.
  virtual Status remove(const std::string& name) = 0;
};

}  // namespace parlen
