#pragma once
// An in-memory shortcut service: registrations in a table, presses by trigger().

#include <map>
#include <mutex>
#include <string>

#include "platform/keys/global_shortcuts.h"

namespace parlen::platform::keys {

class FakeGlobalShortcuts : public GlobalShortcutService {
 public:
  bool is_registered(const ServiceShortcut& shortcut) override;
  Status register_shortcut(const ServiceShortcut& shortcut, ServiceShortcutCallback callback) override;
  Status unregister_shortcut(const ServiceShortcut& shortcut) override;

  // Calls the callback of the registered combination of `text`; false when none is.
  bool trigger(std::string_view text, ShortcutState state);
  // Registrations of these combinations are refused with `error`: by default as a combination
  // another client holds is.
  void refuse(std::string_view text, std::string error = std::string(kHeldByAnotherClient));
  std::vector<std::string> registered() const;  // rendered, sorted

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::pair<ServiceShortcut, ServiceShortcutCallback>> handlers_;
  std::map<uint32_t, std::string> refused_;  // combination id -> the refusal
};

}  // namespace parlen::platform::keys
