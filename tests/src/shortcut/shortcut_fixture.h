/*
 * Builds a new application for a test and gathers what shortcut handling sends out in one list.
 * The dispatch consists of lambdas: the ids "test" and "cancel" get a RecordingAction, other ids
 * get no action, and coordinator input is recorded by a lambda of its own, so both routes end in
 * record(). Those lambdas hold a pointer to the fixture, so TearDown destroys the application
 * while the fixture's members still exist. A derived fixture calls this SetUp first and then
 * manages its own services.
 */
#pragma once
// An in-memory application with a real settings store in a temporary folder, the own hook
// on a scripted keyboard, the fake shortcut service, and a dispatch that records what the
// handler sends on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "keyhook/scripted_source.h"
#include "platform/fake/keys/fake_global_shortcuts.h"
#include "platform/keys/keyboard_hook.h"
#include "src/app/in_memory_app_handle.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/shortcut_dispatch.h"
#include "tests/support/eventually.h"
#include "tests/support/test_folder.h"

namespace parlen::testing_shortcut {

using parlen_test::eventually;

// One flat type for both routes, so a test can compare the order of events across them with a
// single vector.
struct Recorded {
  std::string what;  // "coordinator", "start", "stop"
  std::string binding_id;
  std::string hotkey;
  bool pressed = false;
  // Carries a value from coordinator input; entries made by an action leave it at zero.
  std::chrono::nanoseconds hold_threshold{0};
  // Compares all fields, so an expected entry has to give the exact hotkey spelling and the
  // threshold too.
  bool operator==(const Recorded&) const = default;
};

// Turns the two calls of an action into entries: start is recorded as pressed, stop as not
// pressed.
class RecordingAction : public ShortcutAction {
 public:
  explicit RecordingAction(std::function<void(Recorded)> record) : record_(std::move(record)) {}
  void start(AppHandle&, const std::string& id, const std::string& hotkey) override {
    record_({"start", id, hotkey, true, {}});
  }
  void stop(AppHandle&, const std::string& id, const std::string& hotkey) override {
    record_({"stop", id, hotkey, false, {}});
  }

 private:
  std::function<void(Recorded)> record_;
};

class ShortcutFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = parlen_test::fresh_test_folder("shortcut");
    // The folder has to exist as a value before this, since the application takes its path. Jobs
    // are set to run inline, so a test can check their effect right after the call.
    app_ = std::make_unique<InMemoryAppHandle>(
        InMemoryAppHandle::Options{.data_dir = dir_, .run_jobs_inline = true});
    app_->manage(
        std::make_shared<platform::keys::KeyboardHook>(platform::keys::KeyboardHook{keyboard_->factory()}));
    // The explicit type registers the fake under the interface, which is the type that a lookup
    // for the service names.
    app_->manage<platform::keys::GlobalShortcutService>(service_);
    auto action = std::make_shared<RecordingAction>([this](Recorded r) { record(std::move(r)); });
    auto dispatch = std::make_shared<ShortcutDispatch>();
    dispatch->send_to_coordinator = [this](CoordinatorInput input) {
      record({"coordinator", input.binding_id, input.hotkey, input.pressed, input.hold_threshold});
    };
    // The lambda holds the action by value, so the dispatch keeps it alive after SetUp returns.
    // Both ids share the one object.
    dispatch->action_for = [action](std::string_view id) -> std::shared_ptr<ShortcutAction> {
      return id == "test" || id == "cancel" ? action : nullptr;
    };
    app_->manage(dispatch);
  }
  // The application goes before the folder that holds its settings. A second call is harmless, as
  // when a test has called it itself: resetting an empty pointer and removing an absent folder do
  // nothing.
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The mutex lets a handler record from another thread while the test reads through recorded(),
  // which returns a copy.
  void record(Recorded r) {
    std::lock_guard lock(mutex_);
    recorded_.push_back(std::move(r));
  }
  std::vector<Recorded> recorded() {
    std::lock_guard lock(mutex_);
    return recorded_;
  }
  void change(const std::function<void(AppSettings&)>& edit) { update_settings(*app_, edit); }

  std::filesystem::path dir_;
  // The keyboard and the service are created with the fixture, before SetUp uses them, and are not
  // replaced when a test calls SetUp again.
  std::shared_ptr<keyhook::ScriptedKeyboard> keyboard_ = keyhook::ScriptedKeyboard::create();
  std::shared_ptr<platform::keys::FakeGlobalShortcuts> service_ =
      std::make_shared<platform::keys::FakeGlobalShortcuts>();
  std::unique_ptr<InMemoryAppHandle> app_;
  std::mutex mutex_;
  std::vector<Recorded> recorded_;
};

}  // namespace parlen::testing_shortcut
