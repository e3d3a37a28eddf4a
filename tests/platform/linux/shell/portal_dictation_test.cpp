// The real parlen in a session that says it is Wayland, with a portal double serving the
// desktop portal's global shortcuts on the session's bus: parlen binds every binding id once, a
// press of cancel outside a recording does nothing, and a push-to-talk dictation runs from the
// portal's Activated to its Deactivated (speech played into the null sink between them), is
// transcribed, stored and pasted into the focused client. Without the portal, parlen says at
// start which command lines to bind in the desktop's own settings.

#include <gtest/gtest.h>

#include <map>

#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/shell/x11_client.h"
#include "tests/support/portal_double.h"
#include "tests/support/x11_focus_client.h"

namespace parlen::testing {
namespace {

class PortalDictation : public DictationOnDesktop {
 protected:
  PortalDictation() : DictationOnDesktop(R"(,"shortcut_activation":"push_to_talk")") {}

  void start_parlen() {
    // A Wayland session by its type; GDK still finds the test's X display, where the paste goes.
    parlen_ = session_.spawn(
        {PARLEN_EXECUTABLE}, "parlen",
        {{"OMP_WAIT_POLICY", "PASSIVE"}, {"PARLEN_DISABLE_UPDATER", "1"}, {"XDG_SESSION_TYPE", "wayland"}});
  }
};

TEST_F(PortalDictation, APushToTalkDictationRunsFromThePortalsPressToItsRelease) {
  testing_support::PortalDouble portal(session_.bus_address());
  ASSERT_TRUE(portal.ok()) << "the double could not own the portal's name";
  start_parlen();
  ASSERT_TRUE(wait_count("global shortcuts through the desktop portal", 1)) << log();
  ASSERT_TRUE(wait_until([&] { return portal.bound().size() == 3; })) << log();
  std::map<std::string, std::string> preferred;
  for (const auto& shortcut : portal.bound()) preferred[shortcut.id] = shortcut.preferred_trigger;
  EXPECT_EQ(preferred,
            (std::map<std::string, std::string>{{"cancel", "Escape"},
                                                {"transcribe", "CTRL+ALT+space"},
                                                {"transcribe_with_post_process", "CTRL+ALT+SHIFT+space"}}));
  ASSERT_TRUE(wait_count("Desktop portal shortcuts: cancel = Escape, transcribe = Ctrl+Alt+Space", 1))
      << log();

  // Cancel is bound, but outside a recording its press goes nowhere.
  ASSERT_TRUE(portal.activate("cancel"));
  ASSERT_TRUE(wait_count("Portal shortcut 'cancel' pressed while not registered; ignored", 1)) << log();

  // Onboarding is done, so the page initialises the input simulator as it does for a user.
  ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1)) << log();
  session_.enter();
  X11Client x11(session_.display());
  testing_support::X11FocusClient client;
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(x11.focused_window(), client.window());

  ASSERT_TRUE(portal.activate("transcribe"));
  ASSERT_TRUE(wait_count("Recording requested for binding transcribe", 1)) << log();
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1)) << log();
  EXPECT_EQ(play_speech(), 0);
  ASSERT_TRUE(portal.deactivate("transcribe"));
  ASSERT_TRUE(wait_count("Saved history entry with id 1", 1)) << log();

  const std::string text = delivered_text(1);
  ASSERT_FALSE(text.empty()) << "the model gave no text, so nothing would be pasted";
  EXPECT_TRUE(client.wait_for_pastes(1, std::chrono::seconds(60)));
  EXPECT_EQ(client.text(), text);
  EXPECT_EQ(portal.create_session_calls(), 1);
  EXPECT_EQ(portal.bind_calls(), 1) << "registering cancel for the recording must not bind again";
  EXPECT_EQ(count("Transcription failed"), 0u) << log();
}

TEST_F(PortalDictation, WithoutThePortalTheStartNamesTheCommandLinesToBind) {
  start_parlen();
  ASSERT_TRUE(wait_count("No global shortcuts in this Wayland session", 1)) << log();
  const std::string all = log();
  EXPECT_NE(
      all.find("Wayland session without global shortcuts: the desktop portal offers no global shortcuts"),
      std::string::npos)
      << all;
  EXPECT_NE(all.find(std::string(PARLEN_EXECUTABLE) + " --toggle-transcription"), std::string::npos) << all;
  EXPECT_NE(all.find(std::string(PARLEN_EXECUTABLE) + " --cancel"), std::string::npos) << all;
  EXPECT_EQ(count("Failed to register shortcut"), 0u) << all;
}

}  // namespace
}  // namespace parlen::testing
