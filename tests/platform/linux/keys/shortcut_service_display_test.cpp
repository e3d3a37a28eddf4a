// The shell's shortcut service where GDK has no X11 display: it refuses with a message that
// says so, instead of handing a null X connection to Xlib. Its own process: GTK is never
// initialised here, so GDK has no display at all.

#include <gtest/gtest.h>

#include "platform/keys/global_shortcuts.h"
#include "platform/linux/keys/gdk_shortcut_service.h"

namespace parlen::platform::keys {
namespace {

TEST(ShortcutServiceWithoutX11, RegisteringIsRefusedWithTheReason) {
  auto service = create_gdk_shortcut_service();
  auto shortcut = parse_service_shortcut("ctrl+option+space");
  ASSERT_TRUE(shortcut) << shortcut.error();
  Status registered = service->register_shortcut(*shortcut, [](const ServiceShortcut&, ShortcutState) {});
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "the shell's shortcut service needs GDK on X11, and GDK has no display");
  EXPECT_FALSE(service->is_registered(*shortcut));
  EXPECT_FALSE(service->unregister_shortcut(*shortcut));
}

}  // namespace
}  // namespace parlen::platform::keys
