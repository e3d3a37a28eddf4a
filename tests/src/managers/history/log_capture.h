#pragma once
// Collects every log record while alive (through the front-end forwarding output), so tests
// can check the lines an operation writes.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/utils/log.h"
#include "src/utils/log_service.h"

namespace parlen {

class LogCapture {
 public:
  LogCapture() {
    log::set_frontend_forwarder([this](const log::FrontendLogRecord& record) {
      std::lock_guard lock(mutex_);
      lines_.push_back(record.message);
    });
  }
  ~LogCapture() { log::set_frontend_forwarder({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whether a line holds all the given pieces (level name, target, message).
  bool has(std::initializer_list<std::string_view> pieces) const {
    std::lock_guard lock(mutex_);
    for (const std::string& line : lines_) {
      bool all = true;
      for (std::string_view piece : pieces) all = all && line.find(piece) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace parlen
