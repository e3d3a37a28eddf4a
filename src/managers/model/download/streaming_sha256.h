#pragma once
// SHA-256 of a file that is being written, computed on a thread of its own that reads the
// file behind the writer, so hashing overlaps the transfer instead of following it and the
// writing thread copies nothing.
//
// Threads: advance() and finish() are called by the one writing thread. `mutex_` guards
// written_, closing_ and outcome_; the hashing thread owns the digest and its read position.
// Destroyed without finish() (a cancelled or failed transfer), the hash is abandoned: the
// hashing thread stops at its next block instead of reading the partial file to its end.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"

namespace parlen {

class StreamingSha256 {
 public:
  // `already_written`: bytes of the file present before the writer starts (a resumed download).
  StreamingSha256(std::filesystem::path path, uint64_t already_written);
  ~StreamingSha256();
  StreamingSha256(const StreamingSha256&) = delete;
  StreamingSha256& operator=(const StreamingSha256&) = delete;

  // The writer has appended `bytes` more to the file.
  void advance(uint64_t bytes);
  // Waits for the hash of everything written: 64 lowercase hexadecimal digits, or the text of
  // a failed read.
  Result<std::string> finish();

 private:
  void run();

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t written_;
  bool closing_ = false;
  std::atomic<bool> abandoned_ = false;  // read between blocks without the lock
  std::optional<Result<std::string>> outcome_;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace parlen
