// The portal client against a portal double on a private session bus: one session binds every
// shortcut with its preferred trigger in the portal's form, the desktop's triggers come back and
// follow ShortcutsChanged, and Activated and Deactivated arrive as press and release. Without a
// portal the client says so. Skips when dbus-daemon is missing.

#include "platform/linux/keys/portal_shortcuts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/platform/linux/test_processes.h"
#include "tests/support/portal_double.h"
#include "tests/support/scratch_dir.h"

namespace parlen::platform::keys {
namespace {

using testing_processes::ChildProcess;
using testing_support::PortalDouble;

// Polls up to 600 times with 50 ms between, so about 30 seconds, then checks once more after the
// last sleep. The condition runs many times on the test's thread, so one that reads what callbacks
// write has to take the lock itself on each call.
template <class F>
bool eventually(F&& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// The modifiers come out in a fixed order whatever the binding's order: "shift+ctrl+option+d"
// gives "CTRL+ALT+SHIFT+d". A side is dropped, so ctrl_left becomes plain CTRL, and punctuation is
// written by key name, so "." becomes "period".
TEST(PortalTriggerText, WritesBindingTextsInThePortalsForm) {
  const struct {
    const char* binding;
    const char* portal;
  } cases[] = {
      {"ctrl+option+d", "CTRL+ALT+d"}, {"shift+ctrl+option+d", "CTRL+ALT+SHIFT+d"},
      {"command+space", "LOGO+space"}, {"escape", "Escape"},
      {"ctrl_left+f13", "CTRL+F13"},   {"option+.", "ALT+period"},
  };
  for (const auto& c : cases) {
    auto text = portal_trigger_text(c.binding);
    ASSERT_TRUE(text.ok()) << c.binding << ": " << text.error();
    EXPECT_EQ(*text, c.portal) << c.binding;
  }
  // Modifiers without a key, and the fn modifier, give an error instead of a partial text.
  EXPECT_FALSE(portal_trigger_text("ctrl+shift").ok());
  EXPECT_FALSE(portal_trigger_text("fn+a").ok());
}

// Gives each test a session bus of its own, with its socket and output files in a scratch
// directory. The bus starts without a portal: a test that wants one creates a PortalDouble on
// address_ before it connects the client.
class PortalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_processes::on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    const std::string socket = (dir_ / "bus").string();
    bus_ = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket}, {},
                               (dir_ / "bus.out").string(), (dir_ / "bus.err").string());
    ASSERT_TRUE(bus_.has_value());
    // The daemon creates its socket some time after the process has started, so the address is
    // published only once the socket file is there.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket); }))
        << "the session bus did not start";
    address_ = "unix:path=" + socket;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  // Ends the bus while the scratch directory holding its socket still exists. After a skipped
  // setup bus_ is empty and the reset does nothing.
  void TearDown() override { bus_.reset(); }

  parlen_test::ScratchDir scratch_{"portal"};
  // Initialised from scratch_, so it must stay declared after it: members are initialised in
  // declaration order.
  const std::filesystem::path& dir_ = scratch_.path();
  std::optional<ChildProcess> bus_;
  std::string address_;
};

TEST_F(PortalShortcutsTest, BindsEveryShortcutOnceAndReportsPressesReleasesAndTriggers) {
  PortalDouble portal(address_);
  ASSERT_TRUE(portal.ok());
  auto client = connect_shortcut_portal();
  ASSERT_TRUE(client.ok()) << client.error();

  // The callbacks run on the client's thread, so whatever they write is guarded by this mutex, and
  // the test takes it for each read.
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> presses;
  PortalTriggers seen;
  std::vector<std::string> problems;
  (*client)->set_callbacks({
      [&](const std::string& id, bool pressed) {
        std::lock_guard lock(mutex);
        presses.emplace_back(id, pressed);
      },
      [&](const PortalTriggers& triggers) {
        std::lock_guard lock(mutex);
        seen = triggers;
      },
      [&](const std::string& problem) {
        std::lock_guard lock(mutex);
        problems.push_back(problem);
      },
  });
  // Success here means only that the request is under way. The portal's answer comes later through
  // the triggers callback, which is why the test waits before it looks at the double.
  ASSERT_TRUE((*client)
                  ->bind({{"transcribe", "Record and transcribe", "ctrl+option+d"},
                          {"cancel", "Cancel the recording", "escape"},
                          {"mouse", "No trigger the portal can carry", "mouseleft"}})
                  .ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    // All three ids are expected, including "mouse": a shortcut sent without a preferred trigger
    // is still bound and reported.
    return seen.size() == 3;
  })) << (problems.empty() ? "" : problems[0]);

  EXPECT_EQ(portal.create_session_calls(), 1);
  EXPECT_EQ(portal.bind_calls(), 1);
  const auto bound = portal.bound();
  ASSERT_EQ(bound.size(), 3u);
  EXPECT_EQ(bound[0].id, "transcribe");
  EXPECT_EQ(bound[0].description, "Record and transcribe");
  EXPECT_EQ(bound[0].preferred_trigger, "CTRL+ALT+d");
  EXPECT_EQ(bound[1].id, "cancel");
  EXPECT_EQ(bound[1].preferred_trigger, "Escape");
  EXPECT_EQ(bound[2].preferred_trigger, "")
      << "a trigger the portal's form cannot carry is left to the desktop";
  {
    std::lock_guard lock(mutex);
    // This is the desktop's own wording of the trigger, not the "CTRL+ALT+d" that was sent as the
    // preference.
    EXPECT_EQ(seen.at("transcribe"), "Ctrl+Alt+D");
    EXPECT_EQ((*client)->triggers(), seen);
  }

  EXPECT_FALSE((*client)->bind({{"transcribe", "again", "ctrl+option+e"}}).ok())
      << "a second bind would prompt again";

  ASSERT_TRUE(portal.activate("transcribe"));
  ASSERT_TRUE(portal.deactivate("transcribe"));
  ASSERT_TRUE(portal.activate("cancel"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return presses.size() == 3;
  }));
  {
    std::lock_guard lock(mutex);
    // Order matters as well as content. "cancel" has no release because the double never
    // deactivates it.
    EXPECT_EQ(presses, (std::vector<std::pair<std::string, bool>>{
                           {"transcribe", true}, {"transcribe", false}, {"cancel", true}}));
  }

  // The user gives the shortcut another trigger in the desktop's settings.
  ASSERT_TRUE(portal.change_trigger("transcribe", "Meta+F9"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return seen.at("transcribe") == "Meta+F9";
  }));
  // The client's own copy follows the change along with the callback, and the unchanged bind count
  // below shows that no new bind was needed for it.
  EXPECT_EQ((*client)->triggers().at("transcribe"), "Meta+F9");
  EXPECT_EQ(portal.bind_calls(), 1);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(problems.empty()) << problems[0];
}

TEST_F(PortalShortcutsTest, AClientDroppedWhileItsBindIsUnderWayEndsCleanly) {
  PortalDouble portal(address_);
  ASSERT_TRUE(portal.ok());
  auto client = connect_shortcut_portal();
  ASSERT_TRUE(client.ok()) << client.error();
  // Shared with the callbacks by value, so the counter lives as long as any of them, and atomic
  // because they run on another thread.
  auto calls = std::make_shared<std::atomic<int>>(0);
  (*client)->set_callbacks({[calls](const std::string&, bool) { ++*calls; },
                            [calls](const PortalTriggers&) { ++*calls; },
                            [calls](const std::string&) { ++*calls; }});
  ASSERT_TRUE((*client)->bind({{"transcribe", "Record and transcribe", "ctrl+option+d"}}).ok());
  // The session request is still under way: the client's end cancels it and joins its thread.
  client->reset();
  // Read after reset has joined the client's thread, so the count is final. The last check of the
  // test compares against it to show that no late answer reached the dropped client's callbacks.
  const int after_drop = calls->load();
  // Zero if the drop came before the portal's answer, one if the answer got in first.
  EXPECT_LE(after_drop, 1);
  // A new client of the same portal gets its own session and answers.
  auto next = connect_shortcut_portal();
  ASSERT_TRUE(next.ok()) << next.error();
  std::atomic<bool> bound{false};
  (*next)->set_callbacks({{}, [&](const PortalTriggers&) { bound = true; }, {}});
  ASSERT_TRUE((*next)->bind({{"transcribe", "Record and transcribe", "ctrl+option+d"}}).ok());
  ASSERT_TRUE(eventually([&] { return bound.load(); }));
  EXPECT_EQ(calls->load(), after_drop);
}

TEST_F(PortalShortcutsTest, WithoutAPortalTheClientSaysTheDesktopOffersNone) {
  // The bus is running but no PortalDouble was made, so the refusal comes from the absent portal
  // and not from a failed bus connection.
  auto client = connect_shortcut_portal();
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().find("the desktop portal offers no global shortcuts"), std::string::npos)
      << client.error();
}

}  // namespace
}  // namespace parlen::platform::keys
