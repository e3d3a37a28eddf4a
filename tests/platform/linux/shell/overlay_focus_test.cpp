// The overlay panel on a real X server: it shows without taking the keyboard focus from the
// window the user is typing into.

#include <gtest/gtest.h>

#include "platform/linux/shell/gtk_shell.h"
#include "tests/platform/linux/shell/desktop_session.h"
#include "tests/platform/linux/shell/run_shell_for.h"
#include "tests/platform/linux/shell/x11_client.h"

namespace parlen::testing {
namespace {

TEST(OverlayFocus, TheFocusedClientKeepsTheFocusWhileTheOverlayShows) {
  DesktopSession session;
  ASSERT_TRUE(session.ready());
  session.enter();
  X11Client client(session.display());
  ASSERT_TRUE(client.connected());
  const Window typing_into = client.create_focused_window("editor");
  ASSERT_EQ(client.focused_window(), typing_into);

  auto shell = platform::shell::create_gtk_shell();
  ASSERT_TRUE(shell) << shell.error();
  (*shell)->set_asset_source([](std::string_view) {
    return platform::shell::AssetResponse{"<html><body>recording</body></html>", "text/html"};
  });
  platform::shell::WindowOptions options;
  options.label = "recording_overlay";
  options.title = "Recording";
  options.page = "/src/overlay/index.html";
  options.size = {256, 50};
  options.position = platform::shell::Position{512, 735};
  options.decorations = false;
  options.focusable = false;
  options.transparent = true;
  options.always_on_top = true;
  options.skip_taskbar = true;
  auto overlay = (*shell)->create_window(options);
  ASSERT_TRUE(overlay);
  ASSERT_TRUE((*overlay)->show());

  // Let the window system map the panel and the page load, then look.
  run_shell_for(**shell, std::chrono::seconds(2));

  auto panel = client.find_window("Recording");
  ASSERT_TRUE(panel);
  EXPECT_TRUE(client.is_viewable(*panel));
  EXPECT_EQ(client.focused_window(), typing_into);
  // And no window manager would give it the focus either.
  EXPECT_FALSE(client.accepts_input(*panel));
}

}  // namespace
}  // namespace parlen::testing
