#pragma once
// The overlay panel and the tray icon of a desktop start over the fake shell and tray, for the
// dictation tests that look at what the user sees while a dictation runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "platform/fake/shell/fake_shell.h"
#include "platform/fake/tray/fake_tray.h"
#include "src/app/in_memory_app_handle.h"
#include "src/overlay/overlay.h"
#include "src/tray/tray.h"

namespace parlen::testing_dictation {

struct DesktopFakes {
  std::shared_ptr<platform::shell::FakeShell> shell = std::make_shared<platform::shell::FakeShell>();
  std::shared_ptr<platform::tray::FakeTrayRecord> tray = std::make_shared<platform::tray::FakeTrayRecord>();

  // One 1920 by 1080 monitor, the overlay panel and the tray icon with the bundled images,
  // copied into `resources_dir`/resources; the tray's first state applied.
  void install(InMemoryAppHandle& app, const std::filesystem::path& resources_dir) {
    shell->set_monitors({platform::shell::Monitor{0, 0, 1920, 1080, 0, 1040, 1.0, true}});
    app.manage(std::shared_ptr<platform::shell::Shell>(shell));
    create_recording_overlay(app);
    ASSERT_NE(panel(), nullptr);
    std::filesystem::create_directories(resources_dir / "resources");
    for (const char* icon : {"tray_idle.png", "tray_recording.png", "tray_transcribing.png"})
      std::filesystem::copy_file(std::filesystem::path(PARLEN_RESOURCES_DIR) / icon,
                                 resources_dir / "resources" / icon,
                                 std::filesystem::copy_options::overwrite_existing);
    app.manage(
        std::shared_ptr<platform::tray::TrayHost>(std::make_shared<platform::tray::FakeTrayHost>(tray)));
    ASSERT_TRUE(create_tray_icon(app, {}));
    refresh_tray(app);
    app.drain_main_thread();
  }

  platform::shell::FakeWindow* panel() const { return shell->fake_window("recording_overlay"); }
  bool tray_shows(const char* image) const {
    return tray->image.path.ends_with(std::string("resources/") + image);
  }
};

}  // namespace parlen::testing_dictation
