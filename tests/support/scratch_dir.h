// A fresh folder under /tmp for one test, removed with everything in it when the test's
// fixture goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace parlen_test {

class ScratchDir {
 public:
  // "/tmp/parlen-<stem>-XXXXXX", made unique.
  explicit ScratchDir(const std::string& stem) {
    std::string pattern = "/tmp/parlen-" + stem + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace parlen_test
