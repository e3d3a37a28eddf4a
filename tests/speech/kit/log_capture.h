#pragma once
// Collects the speech library's log messages for the lifetime of the object. Afterwards
// the library is left silent (there is no way back to standard error).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace speech_test {

struct LogLine {
  int32_t level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Whether any message contains `needle` (at `level`, when given).
  bool contains(const std::string& needle, int32_t level = -1) const;
  size_t count_containing(const std::string& needle) const;
  void clear();

 private:
  static void callback(int32_t level, const char* message, void* user_data);
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace speech_test
