// Under Wayland, keys and text reach the focused application through a typing tool: which tool
// "auto" picks for a session, and what each tool is given for the paste chords, the submit key
// and typing, as paste_transcript drives them. Fakes of the tools on a PATH of their own write
// each run's arguments (dotool: its input) as one line.

#include "src/input/tool_input_simulator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/fake/clipboard/memory_clipboard.h"
#include "src/app/in_memory_app_handle.h"
#include "src/clipboard/paste.h"
#include "src/input/input_simulator_state.h"
#include "src/settings/enum_names.h"
#include "src/settings/settings_store.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory named after the test and the process, and makes its bin the whole
// PATH. Tools installed on the machine are therefore not found there, and a test sees just the
// fakes it made.
class ToolInput : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           (std::string("parlen-tool-input-") + info->name() + "-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    const char* path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv. An unset PATH gives null
    // and is kept as an empty string.
    saved_path_ = path ? path : "";
    setenv("PATH", bin().c_str(), 1);
    app_ = std::make_unique<InMemoryAppHandle>(InMemoryAppHandle::Options{.data_dir = dir_});
    // The simulated paste goes through this in-memory clipboard, so the tests leave the user's own
    // clipboard alone.
    app_->manage<platform::clipboard::Clipboard>(clipboard_);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    // The app uses the directory as its data directory, so it is released before the directory is
    // deleted.
    app_.reset();
    fs::remove_all(dir_);
  }

  std::string bin() const { return (dir_ / "bin").string(); }
  // A fake tool that appends one line per run: its arguments in brackets, or its input.
  void tool(const std::string& name, bool reads_input = false) {
    const fs::path path = dir_ / "bin" / name;
    const std::string out = (dir_ / "runs").string();
    // tr is called by its full path because PATH holds nothing but the fakes; the loop, printf and
    // echo need no other program. Newlines in the input become '|', so one run stays one line: the
    // input "key ctrl+v" and a newline is recorded as "key ctrl+v|".
    std::ofstream(path) << "#!/bin/sh\n"
                        << (reads_input ? "/usr/bin/tr '\\n' '|' >> '" + out + "'\n"
                                        : "for a in \"$@\"; do printf '[%s]' \"$a\" >> '" + out + "'; done\n")
                        << "echo >> '" << out << "'\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // If no tool has run, the file does not exist and the result is an empty string.
  std::string runs() const {
    std::ifstream in(dir_ / "runs");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The simulator paste_transcript finds, as initialize_input_simulator makes it.
  Status use_backend(platform::input::InputBackend backend) {
    // The backend has to be registered before the simulator is initialised, which takes it from
    // the app.
    app_->manage(std::make_shared<platform::input::InputBackend>(std::move(backend)));
    return initialize_input_simulator(*app_);
  }
  void settings(const std::function<void(AppSettings&)>& edit) {
    // The paste delays are set to zero to keep the tests quick. The edit comes last, so a test can
    // still choose its own delays.
    update_settings(*app_, [&](AppSettings& s) {
      s.paste_delay_ms = 0;
      s.paste_delay_after_ms = 0;
      edit(s);
    });
  }

  fs::path dir_;
  std::string saved_path_;
  std::unique_ptr<InMemoryAppHandle> app_;
  std::shared_ptr<platform::clipboard::MemoryClipboard> clipboard_ =
      std::make_shared<platform::clipboard::MemoryClipboard>();
};

TEST_F(ToolInput, AutoPicksTheFirstToolOnThePathThatWorksInTheSession) {
  struct Case {
    const char* what;
    TypingSessionFacts facts;
    std::vector<std::string> installed;
    std::optional<TypingTool> picked;
    // The pick when the tool must also send keys, asked for with the third argument of
    // pick_typing_tool. It differs from the plain pick where kwtype would be chosen, since that
    // tool only types.
    std::optional<TypingTool> picked_for_keys;
  };
  const TypingSessionFacts sway{.wayland = true, .virtual_keyboard = true};
  const TypingSessionFacts plasma{.wayland = true, .kde = true};
  const TypingSessionFacts gnome_uinput{.wayland = true, .uinput = true};
  const TypingSessionFacts gnome_daemon{.wayland = true, .ydotoold = true};
  const TypingSessionFacts gnome{.wayland = true};
  const TypingSessionFacts x11{};
  const std::vector<std::string> all = {"wtype", "kwtype", "dotool", "ydotool", "xdotool"};
  // A tool must be both installed and usable in the session. Sway without wtype gets nothing:
  // ydotool is there, but neither uinput nor its daemon is, and xdotool is for X11. Plasma with
  // every tool types through kwtype but has nothing for keys, until ydotoold runs and makes
  // ydotool usable. With uinput alone, dotool is preferred to ydotool.
  const Case cases[] = {
      {"sway, every tool", sway, all, TypingTool::Wtype, TypingTool::Wtype},
      {"sway without wtype", sway, {"ydotool", "xdotool"}, std::nullopt, std::nullopt},
      {"Plasma, every tool", plasma, all, TypingTool::Kwtype, std::nullopt},
      {"Plasma with ydotoold", TypingSessionFacts{.wayland = true, .kde = true, .ydotoold = true}, all,
       TypingTool::Kwtype, TypingTool::Ydotool},
      {"GNOME with uinput", gnome_uinput, all, TypingTool::Dotool, TypingTool::Dotool},
      {"GNOME with uinput, ydotool only",
       gnome_uinput,
       {"ydotool"},
       TypingTool::Ydotool,
       TypingTool::Ydotool},
      {"GNOME with ydotoold", gnome_daemon, all, TypingTool::Ydotool, TypingTool::Ydotool},
      {"GNOME without uinput", gnome, all, std::nullopt, std::nullopt},
      {"X11", x11, all, TypingTool::Xdotool, TypingTool::Xdotool},
      {"X11 without xdotool", x11, {"wtype"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The directory is emptied for each case, or a tool from an earlier one would still be found.
    fs::remove_all(dir_ / "bin");
    fs::create_directories(dir_ / "bin");
    for (const std::string& name : c.installed) tool(name);
    EXPECT_EQ(pick_typing_tool(c.facts, bin()), c.picked);
    EXPECT_EQ(pick_typing_tool(c.facts, bin(), true), c.picked_for_keys);
  }
}

TEST_F(ToolInput, EachPasteChordAndSubmitKeyIsOneRunInTheToolsOwnSyntax) {
  struct Case {
    TypingTool tool;
    const char* name;
    PasteMethod method;
    bool submit;
    AutoSubmitKey key;
    // Everything the fake recorded: one line per run, so a paste followed by a submit key gives
    // two lines.
    std::string expected;
  };
  // Each modifier pressed for wtype must be released in the same run, in reverse order: ctrl,
  // shift, v, then shift and ctrl let go. The "--" before typed text ends the options, so a text
  // that begins with a dash is still typed. The Cmd key becomes super for ydotool, and dotool says
  // "enter" where the others say "Return".
  const Case cases[] = {
      {TypingTool::Wtype, "wtype", PasteMethod::CtrlV, false, AutoSubmitKey::Enter,
       "[-s][20][-M][ctrl][-k][v][-m][ctrl]\n"},
      {TypingTool::Wtype, "wtype", PasteMethod::ShiftInsert, false, AutoSubmitKey::Enter,
       "[-s][20][-M][shift][-k][Insert][-m][shift]\n"},
      {TypingTool::Wtype, "wtype", PasteMethod::CtrlShiftV, true, AutoSubmitKey::CtrlEnter,
       "[-s][20][-M][ctrl][-M][shift][-k][v][-m][shift][-m][ctrl]\n[-s][20][-M][ctrl][-k][Return][-m][ctrl]"
       "\n"},
      {TypingTool::Wtype, "wtype", PasteMethod::Direct, true, AutoSubmitKey::Enter,
       "[-s][20][--][hello]\n[-s][20][-k][Return]\n"},
      {TypingTool::Ydotool, "ydotool", PasteMethod::CtrlV, true, AutoSubmitKey::CmdEnter,
       "[key][ctrl+v]\n[key][super+Return]\n"},
      {TypingTool::Ydotool, "ydotool", PasteMethod::ShiftInsert, false, AutoSubmitKey::Enter,
       "[key][shift+Insert]\n"},
      {TypingTool::Xdotool, "xdotool", PasteMethod::CtrlShiftV, false, AutoSubmitKey::Enter,
       "[key][ctrl+shift+v]\n"},
      {TypingTool::Dotool, "dotool", PasteMethod::CtrlV, true, AutoSubmitKey::Enter,
       "key ctrl+v|\nkey enter|\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(stored_name(c.method)));
    fs::remove_all(dir_ / "bin");
    fs::create_directories(dir_ / "bin");
    // The fakes append, so the record of the previous case has to go before this one is compared.
    fs::remove(dir_ / "runs");
    // dotool takes its commands on standard input, not as arguments, so its fake has to record
    // what it reads.
    tool(c.name, c.tool == TypingTool::Dotool);
    auto state = std::make_shared<InputSimulatorState>();
    // The simulator is built for the tool of the case and put into the state directly. Going
    // through initialize_input_simulator would leave the choice of tool to the session.
    state->simulator = create_tool_simulator(c.tool, bin(), nullptr);
    app_->manage(state);
    app_->manage(std::make_shared<platform::input::InputBackend>(
        typing_tool_input_backend(platform::session::DesktopSession{}, {})));
    settings([&](AppSettings& s) {
      s.paste_method = c.method;
      s.auto_submit = c.submit;
      s.auto_submit_key = c.key;
    });
    Status delivered = paste_transcript("hello", *app_);
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_EQ(runs(), c.expected);
  }
}

TEST_F(ToolInput, KwtypeTypesButCannotSendAPasteChord) {
  tool("kwtype");
  auto state = std::make_shared<InputSimulatorState>();
  state->simulator = create_tool_simulator(TypingTool::Kwtype, bin(), nullptr);
  app_->manage(state);
  app_->manage(std::make_shared<platform::input::InputBackend>(
      typing_tool_input_backend(platform::session::DesktopSession{}, {})));
  settings([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  ASSERT_TRUE(paste_transcript("hello", *app_));
  EXPECT_EQ(runs(), "[hello]\n");
  // Choosing a chord that the tool cannot send is not refused when the setting is stored; the
  // error comes from the paste.
  settings([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; });
  // The chord is sent whole when its modifier is let go.
  EXPECT_EQ(paste_transcript("hello", *app_).error(),
            "Failed to release modifier key: Typing tool 'kwtype' types text only and cannot send keys");
}

TEST_F(ToolInput, AWaylandSessionWithoutAnyToolOrVirtualKeyboardSaysWhatToInstall) {
  platform::session::DesktopSession session;
  session.kind = platform::session::SessionKind::Wayland;
  // The compositor offers a virtual keyboard, which would suit wtype, but no tool is installed.
  // The failure comes when the simulator is created, before any paste is tried.
  session.virtual_keyboard = true;
  EXPECT_EQ(
      use_backend(typing_tool_input_backend(session, {})).error(),
      "Failed to create the input simulator: no typing tool works in this Wayland session: install wtype "
      "(sway and other wlroots compositors), kwtype (KDE Plasma), or dotool or ydotool with write access to "
      "/dev/uinput");
}

TEST_F(ToolInput, WithWtypeInstalledASwaySessionTypesThroughIt) {
  // The fake must be in place before use_backend, which looks for the tools on the PATH. Here the
  // choice is left to the session, so the whole way from session to typed text is covered.
  tool("wtype");
  platform::session::DesktopSession session;
  session.kind = platform::session::SessionKind::Wayland;
  session.virtual_keyboard = true;
  ASSERT_TRUE(use_backend(typing_tool_input_backend(session, {})));
  settings([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  ASSERT_TRUE(paste_transcript("typed", *app_));
  EXPECT_EQ(runs(), "[-s][20][--][typed]\n");
}

// What the Typing Tool and Paste Method settings tell of the session: XTest on X11; under Wayland
// the compositor's own keys for the chords (its virtual keyboard, else KWin's fake input, which
// types too), the tool Auto picks for the rest.
TEST_F(ToolInput, TheDeliveryRoutesNameWhatTypesAndWhatSendsThePasteKeys) {
  // Both tools are installed for every case, so the differences in the routes come from the
  // session alone.
  tool("wtype");
  tool("kwtype");
  struct Case {
    const char* name;
    platform::session::SessionKind kind;
    bool virtual_keyboard;
    bool fake_input;
    const char* current_desktop;
    DeliveryRoutes routes;
  };
  using platform::session::SessionKind;
  // The names are the route identifiers, and an empty one means that nothing can send the paste
  // keys. Fake input is preferred for typing even though kwtype is installed. In the last case
  // wtype is passed over, as the session has no virtual keyboard.
  const Case cases[] = {
      {"X11", SessionKind::X11, false, false, "", {"xtest", "xtest"}},
      {"sway", SessionKind::Wayland, true, false, "sway", {"wtype", "virtual_keyboard"}},
      {"KWin granting fake input",
       SessionKind::Wayland,
       false,
       true,
       "KDE",
       {"kwin_fake_input", "kwin_fake_input"}},
      // kwtype types but sends no chords; nothing else here can.
      {"KWin without fake input", SessionKind::Wayland, false, false, "KDE", {"kwtype", ""}},
  };
  for (const Case& c : cases) {
    platform::session::DesktopSession session;
    session.kind = c.kind;
    session.virtual_keyboard = c.virtual_keyboard;
    session.fake_input = c.fake_input;
    session.current_desktop = c.current_desktop;
    const DeliveryRoutes routes = delivery_routes(session, bin());
    EXPECT_EQ(routes.typing, c.routes.typing) << c.name;
    EXPECT_EQ(routes.paste_keys, c.routes.paste_keys) << c.name;
  }
}

}  // namespace
}  // namespace parlen
