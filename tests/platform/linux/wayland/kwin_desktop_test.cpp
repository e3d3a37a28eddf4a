// The real parlen on KDE Plasma's compositor, as a user runs it: a headless KWin as an ordinary
// user, the real xdg-desktop-portal with its KDE back end on the desktop's bus, parlen as that
// same user. The dictation's keys are set in kglobalaccel on the action parlen lists there under
// its portal session (the keys kept for it, present); a key press through KWin's fake input
// starts a dictation, its release ends it, and the text arrives in the focused GTK client, pasted
// by the chord parlen sends through KWin's fake input or typed through it, with the earlier
// clipboard back afterwards; parlen has no wl-clipboard and no typing tool on its PATH.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include "tests/platform/linux/headless_kwin.h"
#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/wayland/overlay_card.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPortalKde = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
// Ctrl+Alt+Space as Qt writes it (Qt::CTRL | Qt::ALT | Qt::Key_Space), and as evdev key codes.
constexpr const char* kQtCtrlAltSpace = "201326624";
const std::vector<std::string> kCtrlAltSpaceKeys = {"29", "56", "57"};

class KwinDesktop : public ParlenOnDesktop {
 protected:
  KwinDesktop()
      : ParlenOnDesktop({.sound_server = true, .x_server = false, .other_users = true}),
        kwin_(session_.bus_address(), {KWIN_SCREENSHOT}) {}

  void SetUp() override {
    // The only reason to skip: KWin cannot run on this machine at all.
    if (!kwin_.running()) GTEST_SKIP() << "no headless KWin: " << kwin_.unavailable();
    ASSERT_TRUE(session_.ready()) << "dbus-daemon or the sound server did not start";
    ASSERT_TRUE(put_model());
    ASSERT_TRUE(put_speech());
    ASSERT_TRUE(::access(kPortalKde, X_OK) == 0 && ::access(kPortal, X_OK) == 0)
        << "the desktop portal or its KDE back end is missing (scripts/setup.sh installs them)";
    start_portals();
  }

  void TearDown() override {
    ParlenOnDesktop::TearDown();
    for (pid_t pid : {keys_, client_, portal_, portal_kde_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    for (const auto& [key, value] : kwin_.client_environment()) extra[key] = value;
    return extra;
  }

  bool bus_has(const std::string& name) const {
    return session_
               .run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name})
               .second.find("boolean true") != std::string::npos;
  }

  void start_portals() {
    // KWin serves kglobalaccel itself, once it is up.
    ASSERT_TRUE(wait_until([&] { return bus_has("org.kde.kglobalaccel"); }, std::chrono::seconds(30)))
        << kwin_.log();
    portal_kde_ = session_.spawn({kPortalKde}, "portal-kde", env({{"QT_QPA_PLATFORM", "wayland"}}));
    ASSERT_TRUE(wait_until([&] { return bus_has("org.freedesktop.impl.portal.desktop.kde"); },
                           std::chrono::seconds(30)))
        << read_file(session_.root() / "portal-kde.err");
    portal_ = session_.spawn({kPortal, "-r"}, "portal", env());
    ASSERT_TRUE(
        wait_until([&] { return bus_has("org.freedesktop.portal.Desktop"); }, std::chrono::seconds(30)))
        << read_file(session_.root() / "portal.err");
  }

  // kglobalaccel's actions of `component`: its object's allShortcutInfos, as gdbus prints them.
  std::string kde_shortcut_infos(const std::string& component) const {
    return session_
        .run({"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel", "--object-path",
              "/component/" + component, "--method", "org.kde.kglobalaccel.Component.allShortcutInfos"})
        .second;
  }

  // Keys for an action of a listed component, set in kglobalaccel with the action marked present
  // (SetPresent | NoAutoloading), as keys kept from an earlier session are once the action is
  // there again. True when they are set. (Set as another program's, with setForeignShortcut, they
  // were not followed by the portal's Activated in a try.)
  bool assign_in_kglobalaccel(const std::string& component, const std::string& action,
                              const std::string& qt_keys) const {
    const std::string id = "['" + component + "','" + action + "','Parlen','" + action + "']";
    const auto set = session_.run({"gdbus", "call", "--session", "--dest", "org.kde.kglobalaccel",
                                   "--object-path", "/kglobalaccel", "--method",
                                   "org.kde.KGlobalAccel.setShortcut", id, "[" + qt_keys + "]", "uint32 6"});
    return set.first == 0 && set.second.find(qt_keys) != std::string::npos;
  }

  void write_settings(const std::string& paste_method) {
    ParlenOnDesktop::write_settings(
        R"({"settings":{"selected_model":"tiny-whisper","vad_enabled":false,"audio_feedback":false,)"
        R"("always_on_microphone":false,"lazy_stream_close":false,"onboarding_completed":true,)"
        R"("show_whats_new_on_update":false,"paste_method":")" +
        paste_method + R"(","paste_delay_after_ms":1500}})");
  }

  void start_parlen() {
    ASSERT_EQ(session_.share_with(kwin_.uid(), kwin_.gid()), "");
    auto user_env = kwin_.user_environment();
    user_env["OMP_WAIT_POLICY"] = "PASSIVE";
    user_env["PARLEN_DISABLE_UPDATER"] = "1";
    user_env["PULSE_SERVER"] = "unix:" + session_.sound_socket().string();
    // No programs at all (no wl-clipboard, no typing tool): KWin's own protocols carry everything.
    const fs::path no_programs = kwin_.root() / "no-programs";
    fs::create_directories(no_programs);
    user_env["PATH"] = no_programs.string();
    parlen_ = session_.spawn(kwin_.as_user({PARLEN_EXECUTABLE}), "parlen", user_env);
    ASSERT_TRUE(wait_count("Input simulator initialized successfully", 1))
        << log() << read_file(session_.root() / "parlen.err");
  }

  // The client the user dictates into, focused, with something of its own on the clipboard.
  void start_client() {
    client_ =
        session_.spawn({ENTRY_CLIENT, client_text().string(), client_focus().string()}, "client", env());
    ASSERT_TRUE(wait_until([&] { return read_file(client_focus()) == "focused"; }, std::chrono::seconds(30)))
        << read_file(session_.root() / "client.err") << kwin_.log();
    ASSERT_EQ(session_.run({"wl-copy", copied_}, env()).first, 0);
    ASSERT_EQ(clipboard(), copied_);
  }
  std::string clipboard() const { return session_.run({"wl-paste", "--no-newline"}, env()).second; }

  // Holds the keys down through KWin's fake input, as the user's keyboard would, until release().
  pid_t press(const std::vector<std::string>& keys) {
    std::vector<std::string> argv = {KWIN_FAKE_KEYS, hold_file().string()};
    argv.insert(argv.end(), keys.begin(), keys.end());
    keys_ = session_.spawn(kwin_.as_user(argv), "keys", env());
    return keys_;
  }
  int release(pid_t keys) {
    std::ofstream(hold_file()) << "";
    int status = 0;
    waitpid(keys, &status, 0);
    keys_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The overlay's card on KWin's output, through KWin's screenshot interface.
  OverlayCard capture() const {
    const fs::path shot = kwin_.root() / "output.png";
    if (session_.run(kwin_.as_user({KWIN_SCREENSHOT, shot.string()}), kwin_.user_environment()).first != 0)
      return {};
    return overlay_card(shot, false);
  }

  fs::path hold_file() const { return kwin_.root() / "release-keys"; }
  fs::path client_text() const { return session_.root() / "client-text"; }
  fs::path client_focus() const { return session_.root() / "client-focus"; }

  HeadlessKwin kwin_;
  const std::string copied_ = "copied before the dictation";
  pid_t portal_kde_ = -1;
  pid_t portal_ = -1;
  pid_t client_ = -1;
  pid_t keys_ = -1;  // the keys held down, until released
};

struct Delivery {
  const char* paste_method;
};

class KwinDelivery : public KwinDesktop, public ::testing::WithParamInterface<Delivery> {};

// Parlen's actions are listed in kglobalaccel under its name, for System Settings, and keys kept
// for them work: parlen opens its portal session under the same name each time, the name KDE
// keeps the keys under. While recording the overlay's layer surface draws its dot and bars and
// the client keeps the keyboard.
TEST_P(KwinDelivery, APushToTalkDictationOnTheAssignedKeysArrivesInTheFocusedClient) {
  const bool typed = std::string(GetParam().paste_method) == "direct";
  write_settings(GetParam().paste_method);
  start_parlen();
  EXPECT_EQ(count("Paste chords go through KWin's fake input in this Wayland session"), 1u) << log();
  EXPECT_EQ(count("Typing goes through KWin's fake input in this Wayland session"), 1u) << log();
  // The portal bound nothing itself (KDE 5.27); parlen's actions are listed for System Settings
  // under Parlen's name, where the user gives the dictation its keys.
  ASSERT_TRUE(wait_count("Desktop portal shortcuts:", 1)) << log();
  std::string listed;
  EXPECT_TRUE(wait_until(
      [&] {
        listed = kde_shortcut_infos("parlen");
        return listed.find("'transcribe'") != std::string::npos &&
               listed.find("'Parlen'") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << listed;
  ASSERT_TRUE(assign_in_kglobalaccel("parlen", "transcribe", kQtCtrlAltSpace));
  start_client();

  const pid_t keys = press(kCtrlAltSpaceKeys);
  ASSERT_TRUE(wait_count("Microphone is receiving samples; recording is ready", 1))
      << log() << read_file(session_.root() / "keys.err");
  OverlayCard recording;
  EXPECT_TRUE(wait_until(
      [&] {
        recording = capture();
        return recording.width >= 166 && recording.width <= 174 && recording.accent > 40;
      },
      std::chrono::seconds(20)))
      << "recording card " << recording.width << " px wide, " << recording.accent << " accent pixels";
  EXPECT_EQ(read_file(client_focus()), "focused");
  EXPECT_EQ(play_speech(), 0);
  EXPECT_EQ(release(keys), 0) << read_file(session_.root() / "keys.err");
  ASSERT_TRUE(wait_count("Saved history entry with id 1", 1)) << log();
  const std::string text = delivered_text(1, typed);
  ASSERT_FALSE(text.empty()) << "the model gave no text, so nothing would be delivered";
  EXPECT_TRUE(wait_until([&] { return read_file(client_text()) == text; }, std::chrono::seconds(30)))
      << "client has '" << read_file(client_text()) << "', expected '" << text << "'\n"
      << log();
  EXPECT_TRUE(wait_until([&] { return clipboard() == copied_; }, std::chrono::seconds(10))) << clipboard();
  EXPECT_EQ(count("Failed to paste transcription"), 0u) << log();
  EXPECT_EQ(waitpid(parlen_, nullptr, WNOHANG), 0) << read_file(session_.root() / "parlen.err");
}

INSTANTIATE_TEST_SUITE_P(Methods, KwinDelivery, ::testing::Values(Delivery{"ctrl_v"}, Delivery{"direct"}),
                         [](const ::testing::TestParamInfo<Delivery>& method) {
                           return std::string(method.param.paste_method);
                         });

}  // namespace
}  // namespace parlen::testing
