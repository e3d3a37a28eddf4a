#include "platform/fake/keys/fake_shortcut_portal.h"

namespace parlen::platform::keys {

void FakeShortcutPortal::set_callbacks(PortalCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  callbacks_ = std::move(callbacks);
}

Status FakeShortcutPortal::bind(std::vector<PortalShortcut> shortcuts) {
  PortalTriggers assigned;
  {
    std::lock_guard lock(mutex_);
    ++bind_calls_;
    if (bind_calls_ > 1) return make_error("the portal session's shortcuts are bound already");
    bound_ = std::move(shortcuts);
    for (const PortalShortcut& shortcut : bound_) triggers_[shortcut.id] = shortcut.preferred_trigger;
    assigned = triggers_;
  }
  if (auto changed = callbacks().triggers_changed) changed(assigned);
  return {};
}

PortalTriggers FakeShortcutPortal::triggers() const {
  std::lock_guard lock(mutex_);
  return triggers_;
}

int FakeShortcutPortal::bind_calls() const {
  std::lock_guard lock(mutex_);
  return bind_calls_;
}

std::vector<PortalShortcut> FakeShortcutPortal::bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

void FakeShortcutPortal::press(const std::string& id) {
  if (auto activation = callbacks().activation) activation(id, true);
}

void FakeShortcutPortal::release(const std::string& id) {
  if (auto activation = callbacks().activation) activation(id, false);
}

void FakeShortcutPortal::change_trigger(const std::string& id, const std::string& trigger) {
  PortalTriggers assigned;
  {
    std::lock_guard lock(mutex_);
    triggers_[id] = trigger;
    assigned = triggers_;
  }
  if (auto changed = callbacks().triggers_changed) changed(assigned);
}

PortalCallbacks FakeShortcutPortal::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

}  // namespace parlen::platform::keys
