// A web window on a real X server shows the page's own background for the theme in force from
// the moment it is shown, not the web view's white: a page that has not painted yet (here, one
// that never paints a background of its own) leaves that colour on screen.

#include <gtest/gtest.h>

#include <ostream>

#include "platform/linux/shell/gtk_shell.h"
#include "tests/platform/linux/shell/desktop_session.h"
#include "tests/platform/linux/shell/run_shell_for.h"
#include "tests/platform/linux/shell/x11_client.h"

namespace parlen::testing {
namespace {

struct Case {
  const char* name;
  platform::shell::Theme theme;
  unsigned long expected;
};

void PrintTo(const Case& theme_case, std::ostream* out) {
  *out << theme_case.name;
}

class WebWindowBackground : public ::testing::TestWithParam<Case> {};

TEST_P(WebWindowBackground, IsThePagesColourOfTheThemeBeforeThePagePaints) {
  DesktopSession session;
  ASSERT_TRUE(session.ready());
  session.enter();
  X11Client client(session.display());
  ASSERT_TRUE(client.connected());

  auto shell = platform::shell::create_gtk_shell();
  ASSERT_TRUE(shell) << shell.error();
  (*shell)->set_asset_source([](std::string_view) {
    return platform::shell::AssetResponse{"<html><body></body></html>", "text/html"};
  });
  platform::shell::WindowOptions options;
  options.label = "main";
  options.title = "Background";
  options.page = "/";
  options.size = {300, 200};
  options.background = platform::shell::WindowOptions::Background{.light = 0xF8FAFC, .dark = 0x0F172A};
  auto window = (*shell)->create_window(options);
  ASSERT_TRUE(window);
  ASSERT_TRUE((*window)->set_theme(GetParam().theme));
  ASSERT_TRUE((*window)->show());

  run_shell_for(**shell, std::chrono::seconds(2));

  auto shown = client.find_window("Background");
  ASSERT_TRUE(shown);
  const auto colour = client.pixel(*shown, 150, 100);
  ASSERT_TRUE(colour);
  EXPECT_EQ(*colour, GetParam().expected) << std::hex << *colour;
}

INSTANTIATE_TEST_SUITE_P(Themes, WebWindowBackground,
                         ::testing::Values(Case{"light", platform::shell::Theme::Light, 0xF8FAFC},
                                           Case{"dark", platform::shell::Theme::Dark, 0x0F172A}),
                         [](const auto& theme_case) { return std::string(theme_case.param.name); });

}  // namespace
}  // namespace parlen::testing
