// The page bridge over the fake shell: calls in, replies and events out, in order, to the
// right window, under the permission table.

#include "src/lib/bridge/page_bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/shell/fake_shell.h"
#include "platform/fake/tray/fake_tray.h"
#include "src/lib/desktop/desktop_app_handle.h"
#include "src/lib/desktop/main_window.h"
#include "src/lib/invoke/dispatch_commands.h"
#include "tests/support/scratch_dir.h"

namespace parlen {
namespace {

using platform::shell::FakeShell;
using platform::shell::FakeWindow;
using platform::shell::PageMessage;

// Runs a real bridge and app handle over a fake shell with two windows, main and
// recording_overlay. A test sends a message as if from a page, then compares the exact script text
// the bridge left in a window.
class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    shell_ = std::make_shared<FakeShell>();
    app_ = std::make_shared<DesktopAppHandle>(shell_);
    app_->manage(std::shared_ptr<platform::shell::Shell>(shell_));
    // This has to succeed before anything else, because the tests look up a window labelled main
    // in the fake shell and use it without a null check.
    ASSERT_TRUE(build_main_window(*app_));
    platform::shell::WindowOptions overlay;
    overlay.label = "recording_overlay";
    ASSERT_TRUE(shell_->create_window(overlay));
    // The plugin services are left at their defaults, so a command can pass the permission check
    // and still be answered with a not-found error, as plugin:autostart|enable from main is.
    bridge_ =
        std::make_unique<PageBridge>(app_, build_invoke_dispatch(), resolve_permissions(), PluginServices{});
  }

  // Draining the shell after the message lets queued work run, so the replies and earlier events
  // are in the window's script list when this returns.
  void send(const std::string& window, const std::string& body,
            const std::string& uri = "parlen://localhost/") {
    bridge_->on_page_message(PageMessage{window, uri, body});
    shell_->drain();
  }
  // Takes the scripts gathered since the previous call: the list is copied before it is cleared,
  // so each check sees only what is new. The label must name a window that SetUp created.
  std::vector<std::string> take_scripts(const std::string& window) {
    FakeWindow* fake = shell_->fake_window(window);
    auto scripts = fake->scripts();
    fake->clear_scripts();
    shell_->drain();
    return scripts;
  }
  // The value is JSON text and is parsed first, so a string needs its own quotes: "false" becomes
  // a boolean, while R"("linux")" becomes a string. The ordered JSON type keeps the keys as
  // written here, which matters because scripts are compared as text.
  static std::string reply(int id, bool ok, const std::string& value) {
    return page_message_script(nlohmann::ordered_json{
        {"kind", "reply"}, {"id", id}, {"ok", ok}, {"value", nlohmann::ordered_json::parse(value)}});
  }

  // Must stay above root_, which is initialised from it. Being declared first, it is also
  // destroyed last, after the bridge, the app and the shell.
  parlen_test::ScratchDir scratch_{"bridge"};
  const std::filesystem::path root_ = scratch_.path();
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<DesktopAppHandle> app_;
  std::unique_ptr<PageBridge> bridge_;
};

TEST_F(PageBridgeTest, EachCallIsAnsweredInItsOwnWindow) {
  struct Case {
    const char* window;
    const char* body;
    const char* uri;
    std::string reply;
  };
  // The refusals come from different stages. Id 3 names an unknown command and gets "not found",
  // id 4 lacks a grant for its window, and id 6 is refused for its foreign page address although
  // main may call the same command in id 1. Id 8 is a granted command whose path is then rejected,
  // so its error names the path instead of the ACL. Id 2 shows that args may be left out.
  const Case cases[] = {
      {"main", R"({"id": 1, "cmd": "is_portable", "args": {}})", "parlen://localhost/",
       reply(1, true, "false")},
      {"main", R"({"id": 2, "cmd": "plugin:app|version"})", "parlen://localhost/",
       reply(2, true, R"("0.3.1")")},
      {"main", R"({"id": 3, "cmd": "nope", "args": {}})", "parlen://localhost/",
       reply(3, false, R"("Command nope not found")")},
      {"recording_overlay", R"({"id": 4, "cmd": "plugin:autostart|enable", "args": {}})",
       "parlen://localhost/src/overlay/index.html",
       reply(4, false, R"("Command plugin:autostart|enable not allowed by ACL")")},
      {"main", R"({"id": 5, "cmd": "plugin:autostart|enable", "args": {}})", "parlen://localhost/",
       reply(5, false, R"("plugin autostart not found")")},
      {"main", R"({"id": 6, "cmd": "is_portable", "args": {}})", "https://example.org/",
       reply(6, false, R"("Command is_portable not allowed by ACL")")},
      {"main", R"({"id": 7, "cmd": "plugin:os|platform", "args": {}})", "parlen://localhost/",
       reply(7, true, R"("linux")")},
      {"main", R"({"id": 8, "cmd": "plugin:fs|read_file", "args": {"path": "/etc/passwd"}})",
       "parlen://localhost/", reply(8, false, R"("forbidden path: /etc/passwd")")},
      {"main", R"({"id": 9, "cmd": "plugin:opener|open_url", "args": {"url": "file:///etc"}})",
       "parlen://localhost/", reply(9, false, R"("Not allowed to open url file:///etc")")},
      {"recording_overlay", R"({"id": 10, "cmd": "plugin:window|set_size", "args": {}})",
       "parlen://localhost/src/overlay/index.html",
       reply(10, false, R"("Command plugin:window|set_size not allowed by ACL")")},
      {"main", R"({"id": 11, "cmd": "plugin:fs|write_file", "args": {"path": "x"}})", "parlen://localhost/",
       reply(11, false, R"("Command plugin:fs|write_file not allowed by ACL")")},
      {"main", R"({"id": 12, "cmd": "plugin:menu", "args": {}})", "parlen://localhost/",
       reply(12, false, R"("Command plugin:menu not allowed by ACL")")},
      {"main", R"({"id": 13, "cmd": "plugin:store|load", "args": {"path": "../x.json"}})",
       "parlen://localhost/", reply(13, false, R"("forbidden path: ../x.json")")},
      {"recording_overlay", R"({"id": 14, "cmd": "plugin:path|join", "args": {"paths": ["/a", "b"]}})",
       "parlen://localhost/src/overlay/index.html", reply(14, true, R"("/a/b")")},
      {"main", R"({"id": 15, "cmd": "plugin:window|title", "args": {}})", "parlen://localhost/",
       reply(15, true, R"("Parlen")")},
      {"main", R"({"id": 16, "cmd": "plugin:clipboard-manager|read_text", "args": {}})",
       "parlen://localhost/",
       reply(16, false, R"("Command plugin:clipboard-manager|read_text not allowed by ACL")")},
  };
  for (const auto& c : cases) {
    send(c.window, c.body, c.uri);
    // Comparing with a one-element list also proves that a call gets exactly one reply.
    EXPECT_EQ(take_scripts(c.window), std::vector<std::string>{c.reply}) << c.body;
  }
}

TEST_F(PageBridgeTest, AMalformedMessageIsDropped) {
  // In turn: text that is not JSON, a message without an id, a negative id, and an array where an
  // object is expected. None of them produces even an error reply.
  for (const char* body : {"not json", R"({"cmd": "is_portable"})", R"({"id": -1, "cmd": "x"})", R"([1])"}) {
    send("main", body);
    EXPECT_TRUE(take_scripts("main").empty()) << body;
  }
}

TEST_F(PageBridgeTest, EventsReachOnlyTheWindowsThatListenInTheOrderSent) {
  send("recording_overlay",
       R"({"id": 1, "cmd": "plugin:event|listen", "args": {"event": "show-overlay", "handler": 7}})");
  // The reply to listen carries the handler number from the request, here 7.
  EXPECT_EQ(take_scripts("recording_overlay"), std::vector<std::string>{reply(1, true, "7")});

  // The events are emitted off the test's thread. Joining before the next send fixes the order:
  // both emits are complete before call 2 arrives, so their scripts must come before its reply.
  std::thread worker([this] {
    (void)app_->emit("show-overlay", EventPayload("recording"));
    (void)app_->emit("show-overlay", EventPayload("transcribing"));
  });
  worker.join();
  send("recording_overlay", R"({"id": 2, "cmd": "is_portable"})");

  auto event = [](const char* state) {
    return page_message_script(
        nlohmann::ordered_json{{"kind", "event"}, {"event", "show-overlay"}, {"payload", state}});
  };
  EXPECT_EQ(take_scripts("recording_overlay"),
            (std::vector<std::string>{event("recording"), event("transcribing"), reply(2, true, "false")}));
  // The main window never called listen, so the same events must leave nothing there.
  EXPECT_TRUE(take_scripts("main").empty());

  // A page that loads again starts without listeners.
  app_->listeners().forget_window("recording_overlay");
  (void)app_->emit("show-overlay", EventPayload("recording"));
  // Without this drain the list could be empty merely because a queued event had not run yet.
  shell_->drain();
  EXPECT_TRUE(take_scripts("recording_overlay").empty());
}

// An event emitted by one page comes back to that page as well, provided it listens.
TEST_F(PageBridgeTest, APageEventGoesToEveryListeningWindow) {
  for (const char* window : {"main", "recording_overlay"})
    send(window,
         R"({"id": 1, "cmd": "plugin:event|listen", "args": {"event": "theme-changed", "handler": 1}})");
  // Discards the replies to the two listen calls, so the checks below see only what the emit
  // caused.
  take_scripts("main");
  take_scripts("recording_overlay");
  send("main",
       R"({"id": 2, "cmd": "plugin:event|emit", "args": {"event": "theme-changed", "payload": "dark"}})");
  const std::string event = page_message_script(
      nlohmann::ordered_json{{"kind", "event"}, {"event", "theme-changed"}, {"payload", "dark"}});
  EXPECT_EQ(take_scripts("recording_overlay"), std::vector<std::string>{event});
  // The sender receives the event before the reply to its own emit call, and that reply's value is
  // null.
  EXPECT_EQ(take_scripts("main"), (std::vector<std::string>{event, reply(2, true, "null")}));
}

TEST_F(PageBridgeTest, ClosingTheMainWindowHidesItAndShowBringsItBack) {
  auto tray = std::make_shared<platform::tray::FakeTrayRecord>();
  app_->manage(
      std::shared_ptr<platform::tray::TrayHost>(std::make_shared<platform::tray::FakeTrayHost>(tray)));
  FakeWindow* main = shell_->fake_window("main");
  show_main_window(*app_);
  shell_->drain();
  // The order is part of the check: unminimize, then show, then focus.
  EXPECT_EQ(main->calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  // The second request reaches a window that is already hidden, and must leave it hidden without
  // quitting the application.
  for (int i = 0; i < 2; ++i) handle_close_requested(*app_, "main");
  EXPECT_FALSE(*main->is_visible());
  EXPECT_TRUE(main->skip_taskbar());  // the tray can bring it back
  show_main_window(*app_);
  shell_->drain();
  EXPECT_TRUE(*main->is_visible());
  EXPECT_FALSE(main->skip_taskbar());
  EXPECT_FALSE(shell_->quit_requested());
}

// With nothing on the desktop to bring a hidden window back, closing the main window quits,
// while closing another window still only hides it.
TEST_F(PageBridgeTest, WithoutATrayHostClosingTheMainWindowQuits) {
  auto tray = std::make_shared<platform::tray::FakeTrayRecord>();
  // The one difference from the tray set up in the previous test; it turns closing main from
  // hiding into quitting.
  tray->host_present = false;
  app_->manage(
      std::shared_ptr<platform::tray::TrayHost>(std::make_shared<platform::tray::FakeTrayHost>(tray)));
  show_main_window(*app_);
  shell_->drain();
  handle_close_requested(*app_, "recording_overlay");
  EXPECT_FALSE(shell_->quit_requested());
  handle_close_requested(*app_, "main");
  EXPECT_TRUE(shell_->quit_requested());
}

}  // namespace
}  // namespace parlen
