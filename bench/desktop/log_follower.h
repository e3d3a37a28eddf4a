#pragma once
// The application's log as the desktop benches follow it while parlen writes it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace parlen_bench {

// Reads what a log file gained since the last call (from the start again when it was
// restarted empty), so that polling it often stays cheap.
class LogFollower {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogFollower(std::filesystem::path path) : path_(std::move(path)) {}
  // Everything read so far.
  const std::string& text() { return poll(); }
  const std::string& poll() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return text_;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < offset_) offset_ = 0;  // restarted
    in.seekg(offset_);
    std::string more(static_cast<size_t>(size - offset_), '\0');
    in.read(more.data(), static_cast<std::streamsize>(more.size()));
    offset_ = size;
    text_ += more;
    return text_;
  }
  size_t count(const std::string& needle) {
    const std::string& all = poll();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
  bool wait_count(const std::string& needle, size_t n,
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (count(needle) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The last line holding `needle` after position `from`, or "".
  std::string last_line(const std::string& needle, size_t from = 0) {
    const std::string& all = poll();
    const size_t at = all.rfind(needle);
    if (at == std::string::npos || at < from) return "";
    const size_t begin = all.rfind('\n', at);
    const size_t end = all.find('\n', at);
    return all.substr(
        begin == std::string::npos ? 0 : begin + 1,
        (end == std::string::npos ? all.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
  }
  size_t size() { return poll().size(); }

 private:
  std::filesystem::path path_;
  std::streamoff offset_ = 0;
  std::string text_;
};

}  // namespace parlen_bench
