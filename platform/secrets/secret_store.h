#pragma once
// Secrets at rest (API keys): the desktop's secret service behind a narrow interface.
// Linux implementation: platform/linux/secrets (libsecret, the freedesktop Secret
// Service); test double: platform/fake/secrets. A program without a secret store (for
// example in portable mode) simply has none and keeps its secrets in its own 0600 file.
//
// Implementations must be callable from any thread. Error texts never carry a secret, and
// say why in words a user can follow (they are shown in the settings). A call that may ask
// the user (a store allowed to prompt) blocks until the user has answered: callers make it
// off the main thread.

#include <map>
#include <string>

#include "base/result.h"

namespace parlen {

// Whether a store may ask the user: a password for a keyring that must first be made, or one
// to unlock it. Never: such a store fails at once instead.
enum class SecretPrompt { Never, Allowed };

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Every secret this application keeps, by name; an error when the service cannot be
  // reached or will not hand them out (for example a locked keyring). Never asks the user.
  virtual Result<std::map<std::string, std::string>> load_all() = 0;
  // Creates or replaces one secret in the default keyring.
  virtual Status store(const std::string& name, const std::string& secret, SecretPrompt prompt) = 0;
  // Deletes one secret; deleting one that does not exist succeeds. May ask the user.
  virtual Status remove(const std::string& name) = 0;
};

}  // namespace parlen
