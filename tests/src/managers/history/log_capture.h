#pragma once
// Collects every log record while alive (through the front-end forwarding output), so tests
// can check the lines an operation writes, and can hold a background thread at the line it
// writes when it reaches a step.

#include <chrono>
#include <condition_variable>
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
      std::unique_lock lock(mutex_);
      lines_.push_back(record.message);
      if (hold_.empty() || record.message.find(hold_) == std::string::npos) return;
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return hold_.empty(); });
    });
  }
  ~LogCapture() {
    release();
    log::set_frontend_forwarder({});
  }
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

  // A thread that logs a line holding `piece` waits in that log call until release().
  void hold_at(std::string piece) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(piece);
  }
  // Waits (at most a minute) until a thread is held.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_.clear();
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string hold_;
  int held_ = 0;
};

}  // namespace parlen
