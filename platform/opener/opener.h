#pragma once
// Hands folders, files and addresses to the system's default handler. Each is passed as one
// argument to the desktop's launcher, never through a shell command line.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace parlen::platform::opener {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_path(const std::filesystem::path& path) = 0;
  virtual Status open_url(std::string_view url) = 0;
};

}  // namespace parlen::platform::opener
