#pragma once

#include <string_view>

namespace parlen::history {

// A recording is written under its name with this suffix and takes its name only once its
// history row is stored; the start completes or removes what a killed save left.
inline constexpr std::string_view kStagedRecordingSuffix = ".part";

// A recording's file name is a single plain path component: not empty, no separator, not a
// NUL, and neither "." nor "..". Names read from the database are checked with this before
// any file is opened or removed, so a tampered row cannot reach outside the recordings folder.
inline bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The names this program gives its recordings ("parlen-<seconds>[-<n>].wav"); only such files
// are ever removed from the recordings folder, anything else there is the user's.
inline bool is_recording_name(std::string_view name) {
  return name.starts_with("parlen-") && name.ends_with(".wav") && is_plain_file_name(name);
}

}  // namespace parlen::history
