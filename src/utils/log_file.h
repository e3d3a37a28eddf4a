#pragma once
// The log file output: appends lines to one file and keeps it small by restarting it empty
// before a line that would take it past its limit (no older file is kept).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/result.h"

namespace parlen::log {

inline constexpr uint64_t kMaxLogFileBytes = 500'000;
inline constexpr std::string_view kLogFileName = "parlen.log";

class LogFile {
 public:
  // Creates the folder when missing and opens (or creates) the file; both are made owner-only
  // (0700 and 0600), also when they existed.
  static Result<std::unique_ptr<LogFile>> open(const std::filesystem::path& path,
                                               uint64_t max_bytes = kMaxLogFileBytes);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends the bytes as given (the caller adds the line end). Write errors are dropped:
  // logging must never stop the program.
  void write(std::string_view line);

  const std::filesystem::path& path() const { return path_; }

 private:
  LogFile(std::filesystem::path path, int fd, uint64_t max_bytes);
  void restart_empty();

  std::filesystem::path path_;
  uint64_t max_bytes_;
  std::mutex mutex_;  // guards fd_ and the size check + write pair; any thread may log
  int fd_;
};

}  // namespace parlen::log
