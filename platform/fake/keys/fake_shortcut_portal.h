#pragma once
// An in-memory desktop portal: binds record the shortcuts and assign each its preferred trigger
// as the desktop's text; presses, releases and trigger changes by the test's calls, on the
// calling thread.

#include <mutex>

#include "platform/keys/shortcut_portal.h"

namespace parlen::platform::keys {

class FakeShortcutPortal : public ShortcutPortal {
 public:
  void set_callbacks(PortalCallbacks callbacks) override;
  Status bind(std::vector<PortalShortcut> shortcuts) override;
  PortalTriggers triggers() const override;

  int bind_calls() const;
  std::vector<PortalShortcut> bound() const;
  void press(const std::string& id);
  void release(const std::string& id);
  void change_trigger(const std::string& id, const std::string& trigger);

 private:
  PortalCallbacks callbacks() const;

  mutable std::mutex mutex_;  // guards everything below
  PortalCallbacks callbacks_;
  std::vector<PortalShortcut> bound_;
  PortalTriggers triggers_;
  int bind_calls_ = 0;
};

}  // namespace parlen::platform::keys
