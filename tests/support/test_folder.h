// An empty folder of the running test's own, for fixtures that remove it themselves once the
// objects that write into it are gone.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace parlen_test {

// "<temporary folder>/parlen-<stem>-<suite>-<test>-<process id>", emptied or made.
inline std::filesystem::path fresh_test_folder(const std::string& stem) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("parlen-" + stem + "-" + info->test_suite_name() + "-" +
                                                info->name() + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace parlen_test
