// The Wayland clipboard services against a headless sway, with no window of the test's own:
// through wl-clipboard and through the compositor's data control on a connection of Parlen's
// own. What each writes other programs read, what they copy each reads, images keep their
// pixels, and an empty or cleared clipboard reads as the service's "not available". A text
// offered lazily through data control counts each read of another program and learns when
// another copy replaces it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/linux/clipboard/data_control_clipboard.h"
#include "platform/linux/clipboard/wl_clipboard.h"
#include "tests/platform/linux/headless_sway.h"
#include "tests/support/file_text.h"

namespace parlen::platform::clipboard {
namespace {

struct Service {
  const char* name;
  std::function<std::shared_ptr<Clipboard>()> create;
};

const Service kDataControl{"data_control", []() -> std::shared_ptr<Clipboard> {
                             auto own = create_data_control_clipboard();
                             return own ? *own : nullptr;
                           }};

class WaylandClipboardTest : public ::testing::TestWithParam<Service> {
 protected:
  void SetUp() override {
    if (!sway_.running()) GTEST_SKIP() << "no headless Wayland compositor: " << sway_.unavailable();
    for (const auto& [key, value] : sway_.client_environment()) setenv(key.c_str(), value.c_str(), 1);
    const char* path = std::getenv("PATH");
    ASSERT_TRUE(wl_clipboard_available(path ? path : "")) << "wl-copy and wl-paste are not installed";
    clipboard_ = GetParam().create();
    ASSERT_TRUE(clipboard_);
  }
  void TearDown() override {
    clipboard_.reset();
    unsetenv("WAYLAND_DISPLAY");
  }

  // Another program's copy, and its paste; the clipboard keeps serving meanwhile, as the
  // application's main loop does (a service in this process answers the read itself).
  int other_copy(const std::string& text) { return other({"wl-copy", "--", text}).first; }
  std::string other_paste(std::vector<std::string> options = {"--no-newline"}) {
    options.insert(options.begin(), "wl-paste");
    return other(options).second;
  }
  std::pair<int, std::string> other(const std::vector<std::string>& argv) {
    const std::string output = "/tmp/parlen-clipboard-test-" + std::to_string(getpid());
    const pid_t pid = fork();
    if (pid == 0) {
      freopen(output.c_str(), "w", stdout);
      freopen("/dev/null", "w", stderr);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
      clipboard_->wait_serving(std::chrono::milliseconds(10));
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    std::string out = parlen_test::file_text(output);
    std::remove(output.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  testing::HeadlessSway sway_;
  std::shared_ptr<Clipboard> clipboard_;
};

TEST_P(WaylandClipboardTest, AnEmptyClipboardHasNothingToRead) {
  EXPECT_EQ(clipboard_->read_text().error(), kContentNotAvailable);
  EXPECT_EQ(clipboard_->read_image().error(), kContentNotAvailable);
}

TEST_P(WaylandClipboardTest, TextGoesBothWaysUnchanged) {
  const std::string written = "héllo\n-n $(not) wörld";
  ASSERT_TRUE(clipboard_->write_text(written));
  EXPECT_EQ(clipboard_->read_text().value_or("<error>"), written) << "read back as others read it";
  EXPECT_EQ(other_paste(), written);
  ASSERT_EQ(other_copy("copied elsewhere"), 0);
  EXPECT_EQ(clipboard_->read_text().value_or("<error>"), "copied elsewhere");
  EXPECT_EQ(clipboard_->read_image().error(), kContentNotAvailable);
}

TEST_P(WaylandClipboardTest, AnImageKeepsItsPixelsAndAClearedClipboardIsEmpty) {
  const ClipboardImage image{2, 1, {255, 0, 0, 255, 0, 128, 255, 64}};
  ASSERT_TRUE(clipboard_->write_image(image));
  EXPECT_NE(other_paste({"--list-types"}).find("image/png"), std::string::npos);
  auto read = clipboard_->read_image();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, image);
  ASSERT_TRUE(clipboard_->clear());
  EXPECT_EQ(clipboard_->read_text().error(), kContentNotAvailable);
  EXPECT_EQ(clipboard_->read_image().error(), kContentNotAvailable);
}

TEST_P(WaylandClipboardTest, TheSelectionForShiftInsertIsThePrimaryOne) {
  ASSERT_TRUE(clipboard_->write_selection_text("for the terminal"));
  EXPECT_EQ(other_paste({"--primary", "--no-newline"}), "for the terminal");
}

INSTANTIATE_TEST_SUITE_P(Services, WaylandClipboardTest,
                         ::testing::Values(Service{"wl_clipboard", [] { return create_wl_clipboard(); }},
                                           kDataControl),
                         [](const ::testing::TestParamInfo<Service>& service) {
                           return std::string(service.param.name);
                         });

class DataControlOfferTest : public WaylandClipboardTest {};

// What reliable paste relies on: every read of the text by another program is seen (a read
// of a marker type is not one), and so is the copy that takes the clipboard over.
TEST_P(DataControlOfferTest, ALazyOfferSeesEachReadAndTheCopyThatReplacesIt) {
  int reads = 0;
  bool lost = false;
  auto offer = clipboard_->offer_text_lazily(
      "offered", {.on_text_read = [&] { ++reads; }, .on_ownership_lost = [&] { lost = true; }});
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(other_paste(), "offered");
  EXPECT_EQ(other_paste({"--no-newline", "--type", "text/plain"}), "offered");
  EXPECT_EQ(other_paste({"--type", "org.nspasteboard.ConcealedType"}), "");
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE((*offer)->still_owned());
  ASSERT_EQ(other_copy("the user's copy"), 0);
  clipboard_->wait_serving(std::chrono::milliseconds(100));
  EXPECT_TRUE(lost);
  EXPECT_FALSE((*offer)->still_owned());
  EXPECT_EQ(clipboard_->read_text().value_or("<error>"), "the user's copy");
}

INSTANTIATE_TEST_SUITE_P(Services, DataControlOfferTest, ::testing::Values(kDataControl),
                         [](const ::testing::TestParamInfo<Service>& service) {
                           return std::string(service.param.name);
                         });

}  // namespace
}  // namespace parlen::platform::clipboard
