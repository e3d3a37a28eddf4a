// The Wayland clipboard through wl-clipboard, against a headless sway: what it writes other
// programs read, what they copy it reads, images keep their pixels, and an empty or cleared
// clipboard reads as the service's "not available".

#include "platform/linux/clipboard/wl_clipboard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/platform/linux/headless_sway.h"

namespace parlen::platform::clipboard {
namespace {

// Each test gets a compositor of its own, and SetUp puts that compositor's environment into this
// process, where child processes inherit it. The helpers run wl-copy and wl-paste as separate
// programs, so a test can write through the clipboard object and read from outside, or the other
// way round.
class WlClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sway_.running()) GTEST_SKIP() << "no headless Wayland compositor: " << sway_.unavailable();
    // The final 1 overwrites existing values, so a run inside a developer's own Wayland session
    // uses the headless one. clipboard_ is already constructed by now, as members are built before
    // SetUp.
    for (const auto& [key, value] : sway_.client_environment()) setenv(key.c_str(), value.c_str(), 1);
    const char* path = std::getenv("PATH");
    ASSERT_TRUE(wl_clipboard_available(path ? path : "")) << "wl-copy and wl-paste are not installed";
  }
  void TearDown() override { unsetenv("WAYLAND_DISPLAY"); }

  // Another program's copy and paste.
  static int other_copy(const std::string& text) {
    const pid_t pid = fork();
    if (pid == 0) {
      // No shell sees the text, and "--" keeps a leading dash from being read as an option.
      execlp("wl-copy", "wl-copy", "--", text.c_str(), nullptr);
      // Reached only when exec fails; _exit ends the child without running the test process's exit
      // handlers.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string other_paste(const char* option = "--no-newline") {
    std::string out;
    // The shell splits `option`, so one string can carry several flags, as "--primary
    // --no-newline" does.
    FILE* pipe = popen((std::string("wl-paste ") + option + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    return out;
  }

  testing::HeadlessSway sway_;
  std::shared_ptr<Clipboard> clipboard_ = create_wl_clipboard();
};

TEST_F(WlClipboardTest, AnEmptyClipboardHasNothingToRead) {
  EXPECT_EQ(clipboard_->read_text().error(), kContentNotAvailable);
  EXPECT_EQ(clipboard_->read_image().error(), kContentNotAvailable);
}

TEST_F(WlClipboardTest, TextGoesBothWaysUnchanged) {
  // The line break, "-n" and "$(not)" would come back changed if the text were trimmed or expanded
  // by a shell.
  const std::string written = "héllo\n-n $(not) wörld";
  ASSERT_TRUE(clipboard_->write_text(written));
  EXPECT_EQ(other_paste(), written);
  ASSERT_EQ(other_copy("copied elsewhere"), 0);
  EXPECT_EQ(clipboard_->read_text().value_or("<error>"), "copied elsewhere");
  EXPECT_EQ(clipboard_->read_image().error(), kContentNotAvailable);
}

TEST_F(WlClipboardTest, AnImageKeepsItsPixelsAndAClearedClipboardIsEmpty) {
  // Two pixels of four bytes, 2 x 1 x 4 = 8; the last byte, 64, shows whether partial alpha
  // survives.
  const ClipboardImage image{2, 1, {255, 0, 0, 255, 0, 128, 255, 64}};
  ASSERT_TRUE(clipboard_->write_image(image));
  EXPECT_NE(other_paste("--list-types").find("image/png"), std::string::npos);
  auto read = clipboard_->read_image();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, image);
  ASSERT_TRUE(clipboard_->clear());
  EXPECT_EQ(clipboard_->read_text().error(), kContentNotAvailable);
  EXPECT_EQ(clipboard_->read_image().error(), kContentNotAvailable);
}

TEST_F(WlClipboardTest, TheSelectionForShiftInsertIsThePrimaryOne) {
  ASSERT_TRUE(clipboard_->write_selection_text("for the terminal"));
  EXPECT_EQ(other_paste("--primary --no-newline"), "for the terminal");
}

}  // namespace
}  // namespace parlen::platform::clipboard
