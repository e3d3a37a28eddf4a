#pragma once
// Records the notifications it is given; a set failure text makes every one fail with it.

#include <mutex>
#include <string>
#include <vector>

#include "platform/notifications/notifier.h"

namespace parlen::platform::notifications {

class FakeNotifier : public Notifier {
 public:
  Status notify(const Notification& notification) override {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return make_error(failure_);
    shown_.push_back(notification);
    return {};
  }

  std::vector<Notification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> shown_;
  std::string failure_;
};

}  // namespace parlen::platform::notifications
