#pragma once
// Records what would have been opened; a set failure text makes every open fail with it.

#include <mutex>
#include <string>
#include <vector>

#include "platform/opener/opener.h"

namespace parlen::platform::opener {

class FakeOpener : public Opener {
 public:
  Status open_path(const std::filesystem::path& path) override { return record(path.string()); }
  Status open_url(std::string_view url) override { return record(std::string(url)); }

  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }

 private:
  Status record(std::string target) {
    std::lock_guard lock(mutex_);
    if (!failure_.empty()) return make_error(failure_);
    opened_.push_back(std::move(target));
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::string failure_;
};

}  // namespace parlen::platform::opener
