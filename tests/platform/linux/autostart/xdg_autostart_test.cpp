/*
 * Checks where the autostart entry goes, that it can be switched on and off, and how the program
 * path is quoted in its Exec line. The folder is worked out from the environment, so the fixture
 * points HOME at a scratch folder before each of its tests.
 */
#include "platform/linux/autostart/xdg_autostart.h"
#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace parlen::platform::autostart {
namespace {

namespace fs = std::filesystem;

class XdgAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.c_str(), 1);
    // A value from the session or an earlier test would take precedence over HOME.
    unsetenv("XDG_CONFIG_HOME");
  }
  parlen_test::ScratchDir scratch_{"autostart"};
  // Bound through scratch_, so it must be declared after it.
  const fs::path& home_ = scratch_.path();
};

TEST_F(XdgAutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
  auto dir = xdg_autostart_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home_ / ".config/autostart");
  const fs::path entry = *dir / "com.parlen.desktop.desktop";
  auto autostart = create_xdg_autostart(entry, "/opt/My Apps/parlen");
  EXPECT_FALSE(*autostart->is_enabled());
  // The second round checks that enabling an enabled entry succeeds; disabling below is repeated
  // likewise.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(autostart->enable());
  EXPECT_TRUE(*autostart->is_enabled());
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\nName=Parlen\n"), std::string::npos);
  EXPECT_NE(text.str().find("Exec=\"/opt/My Apps/parlen\"\n"), std::string::npos);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(XdgAutostartTest, TheConfigFolderVariableIsHonoured) {
  setenv("XDG_CONFIG_HOME", (home_ / "cfg").c_str(), 1);
  EXPECT_EQ(*xdg_autostart_dir(), home_ / "cfg/autostart");
}

TEST(QuotedExecArgument, ReservedCharactersAreEscaped) {
  EXPECT_EQ(quoted_exec_argument("/usr/bin/parlen"), "\"/usr/bin/parlen\"");
  // Two escapes apply in turn: quoting puts a backslash before the dollar sign and the quote, then
  // the desktop file's string rules double that backslash. A backslash in the path therefore ends
  // up as four.
  EXPECT_EQ(quoted_exec_argument("/a$b/c\"d"), "\"/a\\\\$b/c\\\\\"d\"");
  EXPECT_EQ(quoted_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(quoted_exec_argument("/opt/100%/parlen"), "\"/opt/100%%/parlen\"");
}

}  // namespace
}  // namespace parlen::platform::autostart
