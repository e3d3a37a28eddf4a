#pragma once
// Kind checks that follow links and read any failure to look (a missing or unreadable path)
// as "no": discovery and deletion only act on what they can reach.

#include <filesystem>
#include <system_error>

namespace parlen {

inline bool exists_following(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

inline bool is_regular_following(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::status(p, ec));
}

inline bool is_directory_following(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::status(p, ec));
}

}  // namespace parlen
