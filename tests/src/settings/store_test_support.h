#pragma once
// Shared fixture of the settings store tests: a fresh data folder and application
// handle per test, and helpers to read and plant the settings file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "src/app/in_memory_app_handle.h"
#include "src/settings/json_form.h"
#include "src/settings/settings_store.h"
#include "tests/support/file_text.h"
#include "tests/support/test_folder.h"

namespace parlen::testing_support {

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = parlen_test::fresh_test_folder("settings");
    restart();
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A new application handle on the same folder: the next load reads the file afresh.
  void restart(SettingsStoreOptions options = {}) {
    app_.reset();
    app_ = std::make_unique<InMemoryAppHandle>(InMemoryAppHandle::Options{.data_dir = dir_});
    configure_settings_store(*app_, std::move(options));
  }

  std::filesystem::path file() const { return dir_ / "settings_store.json"; }

  nlohmann::json read_file() const { return nlohmann::json::parse(parlen_test::file_text(file())); }
  nlohmann::json stored() const { return read_file()["settings"]; }

  // The copies of the settings file set aside as `kind`, oldest first.
  std::vector<std::filesystem::path> kept_copies(const std::string& kind) const {
    std::vector<std::filesystem::path> copies;
    const std::string prefix = "settings_store.json." + kind + ".";
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.path().filename().string().starts_with(prefix)) copies.push_back(entry.path());
    std::sort(copies.begin(), copies.end());
    return copies;
  }

  void plant_text(const std::string& text) const { std::ofstream(file()) << text; }
  void plant_settings(const nlohmann::json& settings) const {
    plant_text(nlohmann::json{{"settings", settings}}.dump());
  }

  std::filesystem::path dir_;
  std::unique_ptr<InMemoryAppHandle> app_;
};

// Counts the lines of `log` that contain `text`.
inline int count_lines(const std::string& log, const std::string& text) {
  int count = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

}  // namespace parlen::testing_support
