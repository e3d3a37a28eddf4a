/*
 * Registers itself as the speech library's log callback on construction and stores each message
 * with its level until destroyed or cleared. The callback and the queries share one mutex, so
 * messages may arrive from other threads while a test searches them.
 */
#include "tests/speech/kit/log_capture.h"

#include "speech/include/transcribe.h"

namespace speech_test {

LogCapture::LogCapture() {
  // The library holds this raw address until the destructor replaces it, which is why the object
  // cannot be copied.
  transcribe_log_set(&LogCapture::callback, this);
}
LogCapture::~LogCapture() {
  transcribe_log_set(nullptr, nullptr);
}

void LogCapture::callback(int32_t level, const char* message, void* user_data) {
  auto* self = static_cast<LogCapture*>(user_data);
  std::lock_guard lock(self->mutex_);
  self->lines_.push_back(LogLine{level, message != nullptr ? message : ""});
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(const std::string& needle, int32_t level) const {
  std::lock_guard lock(mutex_);
  for (const LogLine& line : lines_) {
    // A negative level matches every level, and an empty needle matches any stored line.
    if ((level < 0 || line.level == level) && line.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

size_t LogCapture::count_containing(const std::string& needle) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // Counts lines, not occurrences: a line holding the needle twice adds one.
  for (const LogLine& line : lines_) n += line.text.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace speech_test
