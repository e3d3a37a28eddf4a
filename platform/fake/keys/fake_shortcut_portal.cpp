/*
 * Keeps the bound shortcuts, their triggers and the callbacks under one mutex, and calls back only
 * after letting go of it. Binding and changing a trigger both update the trigger table and pass on
 * a copy of the whole table; presses and releases go straight to the activation callback. An event
 * whose callback is not set is dropped.
 */
#include "platform/fake/keys/fake_shortcut_portal.h"

#include "platform/fake/locked_access.h"

namespace parlen::platform::keys {

void FakeShortcutPortal::set_callbacks(PortalCallbacks callbacks) {
  fake::write_locked(mutex_, callbacks_, std::move(callbacks));
}

Status FakeShortcutPortal::bind(std::vector<PortalShortcut> shortcuts) {
  PortalTriggers assigned;
  {
    std::lock_guard lock(mutex_);
    ++bind_calls_;
    // The count goes up before this test, so a refused second bind still shows in bind_calls()
    // while bound_ and triggers_ stay as they were.
    if (bind_calls_ > 1) return make_error("the portal session's shortcuts are bound already");
    bound_ = std::move(shortcuts);
    for (const PortalShortcut& shortcut : bound_) triggers_[shortcut.id] = shortcut.preferred_trigger;
    assigned = triggers_;
  }
  // Must come after the block above: callbacks() locks the same non-recursive mutex, and a
  // callback may itself ask for triggers().
  if (auto changed = callbacks().triggers_changed) changed(assigned);
  return {};
}

PortalTriggers FakeShortcutPortal::triggers() const {
  return fake::read_locked(mutex_, triggers_);
}

int FakeShortcutPortal::bind_calls() const {
  return fake::read_locked(mutex_, bind_calls_);
}

std::vector<PortalShortcut> FakeShortcutPortal::bound() const {
  return fake::read_locked(mutex_, bound_);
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
  return fake::read_locked(mutex_, callbacks_);
}

}  // namespace parlen::platform::keys
