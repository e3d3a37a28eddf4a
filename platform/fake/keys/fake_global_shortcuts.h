#pragma once
// An in-memory shortcut service: registrations in a table, presses by trigger().

#include <map>
#include <mutex>
#include <set>

#include "platform/keys/global_shortcuts.h"

namespace parlen::platform::keys {

class FakeGlobalShortcuts : public GlobalShortcutService {
 public:
  bool is_registered(const ServiceShortcut& shortcut) override;
  Status register_shortcut(const ServiceShortcut& shortcut, ServiceShortcutCallback callback) override;
  Status unregister_shortcut(const ServiceShortcut& shortcut) override;

  // Calls the callback of the registered combination of `text`; false when none is.
  bool trigger(std::string_view text, ShortcutState state);
  // Registrations of these combinations are refused, as a combination held elsewhere is.
  void refuse(std::string_view text);
  std::vector<std::string> registered() const;  // rendered, sorted

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::pair<ServiceShortcut, ServiceShortcutCallback>> handlers_;
  std::set<uint32_t> refused_;
};

}  // namespace parlen::platform::keys
