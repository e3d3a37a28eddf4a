/*
 * Keeps shortcut handlers and planned refusals by shortcut id, so texts that parse to the same id
 * mean the same shortcut. Registering stores a handler, and trigger() plays the key event by
 * looking it up and calling it on the caller's thread.
 */
#include "platform/fake/keys/fake_global_shortcuts.h"

#include <algorithm>

namespace parlen::platform::keys {

bool FakeGlobalShortcuts::is_registered(const ServiceShortcut& shortcut) {
  std::lock_guard lock(mutex_);
  return handlers_.contains(shortcut.id);
}

Status FakeGlobalShortcuts::register_shortcut(const ServiceShortcut& shortcut,
                                              ServiceShortcutCallback callback) {
  std::lock_guard lock(mutex_);
  // A refusal affects only later registrations; one already in place stays active.
  if (auto refusal = refused_.find(shortcut.id); refusal != refused_.end())
    return make_error(refusal->second);
  // Registering the same id again replaces the earlier callback.
  handlers_[shortcut.id] = {shortcut, std::move(callback)};
  return {};
}

Status FakeGlobalShortcuts::unregister_shortcut(const ServiceShortcut& shortcut) {
  std::lock_guard lock(mutex_);
  if (!handlers_.erase(shortcut.id)) return make_error("the combination is not registered");
  return {};
}

bool FakeGlobalShortcuts::trigger(std::string_view text, ShortcutState state) {
  auto shortcut = parse_service_shortcut(text);
  if (!shortcut) return false;
  // Copied out so the callback runs without mutex_ and can unregister itself.
  ServiceShortcutCallback callback;
  ServiceShortcut registered;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(shortcut->id);
    if (it == handlers_.end()) return false;
    registered = it->second.first;
    callback = it->second.second;
  }
  callback(registered, state);
  return true;
}

void FakeGlobalShortcuts::refuse(std::string_view text, std::string error) {
  // Text that does not parse is ignored without any report.
  if (auto shortcut = parse_service_shortcut(text)) {
    std::lock_guard lock(mutex_);
    refused_[shortcut->id] = std::move(error);
  }
}

std::vector<std::string> FakeGlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : handlers_) out.push_back(render_service_shortcut(entry.first));
  // Sorted by rendered text, so the result does not depend on the order of registration.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace parlen::platform::keys
