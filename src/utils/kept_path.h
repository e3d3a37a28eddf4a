#pragma once
// Names for copies of a file kept beside it before the program replaces it (the settings file,
// a damaged history database): "<file>.<kind>.<UTC time stamp>", which sorts by time as text.

#include <filesystem>
#include <string_view>

namespace parlen {

// A name beside `file` that nothing has yet (a link to nothing included), with "-<n>" added when
// several copies are made in the same moment.
std::filesystem::path fresh_kept_path(const std::filesystem::path& file, std::string_view kind);

}  // namespace parlen
