// The desktop tests' X11 client on a real X server: a window that is gone by the time the client
// reads it (another program closed it while a test looked for windows) answers "not there",
// and the test process goes on.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "tests/platform/linux/shell/desktop_session.h"
#include "tests/platform/linux/shell/x11_client.h"

namespace parlen::testing {
namespace {

TEST(X11ClientOnADesktop, AWindowClosedByAnotherProgramReadsAsNotThere) {
  DesktopSession session;
  ASSERT_TRUE(session.ready());
  X11Client client(session.display());
  ASSERT_TRUE(client.connected());

  Display* other = XOpenDisplay(session.display().c_str());
  ASSERT_NE(other, nullptr);
  const Window gone = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 50, 50, 0, 0, 0);
  XStoreName(other, gone, "Closing soon");
  XMapWindow(other, gone);
  XSync(other, False);
  ASSERT_TRUE(client.find_window("Closing soon").has_value());
  XDestroyWindow(other, gone);
  XSync(other, False);

  EXPECT_FALSE(client.is_viewable(gone));
  EXPECT_FALSE(client.wm_class(gone).has_value());
  EXPECT_FALSE(client.geometry(gone).has_value());
  EXPECT_TRUE(client.icon_widths(gone).empty());
  EXPECT_FALSE(client.find_window("Closing soon").has_value());
  XCloseDisplay(other);
}

}  // namespace
}  // namespace parlen::testing
