#pragma once
// An in-memory application with a real settings store in a temporary folder and the
// application's dispatch; calls go through the dispatch exactly as a page's would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "src/app/in_memory_app_handle.h"
#include "src/lib/commands/app_command_set.h"
#include "src/settings/settings_store.h"
#include "tests/src/lib/commands/call_command.h"
#include "tests/support/test_folder.h"

namespace parlen::testing_commands {

// Whether update checks are locked in this process. CTest runs the tests that depend on it twice,
// each in a process of its own (the lock is read once per process): with PARLEN_DISABLE_UPDATER
// set empty, and set to "1".
inline bool updates_locked_here() {
  const char* value = std::getenv("PARLEN_DISABLE_UPDATER");
  return value != nullptr && std::string_view(value) == "1";
}

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = parlen_test::fresh_test_folder("commands");
    app_ = std::make_shared<InMemoryAppHandle>(
        InMemoryAppHandle::Options{.data_dir = dir_, .run_jobs_inline = true});
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Dispatches one call and waits for its answer.
  Answer call(const std::string& name, const std::string& body = "{}") {
    return call_command(*dispatch_, app_, name, body);
  }

  AppSettings settings() { return load_stored_settings(*app_); }
  void change(const std::function<void(AppSettings&)>& edit) { update_settings(*app_, edit); }

  std::filesystem::path dir_;
  std::shared_ptr<InMemoryAppHandle> app_;
  std::shared_ptr<InvokeDispatch> dispatch_ = build_app_dispatch();
};

}  // namespace parlen::testing_commands
