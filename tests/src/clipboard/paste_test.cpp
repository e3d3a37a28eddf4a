/*
 * Drives paste_transcript from end to end against an in-memory clipboard and a recording input
 * simulator, so the tests can compare the exact keys sent, the text the target read and what the
 * clipboard holds afterwards. The base fixture wires these fakes into an app handle and plays the
 * target by reading the clipboard on the paste key. Derived fixtures add shell scripts as external
 * programs, fake typing tools on a private PATH, and short settle times for the reliable paste,
 * whose finish runs only when the test drains the main thread. Settings persist between the pastes
 * of one test.
 */
#include "src/clipboard/paste.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fake/clipboard/memory_clipboard.h"
#include "platform/fake/input/recording_input.h"
#include "platform/fake/permissions/scripted_permissions.h"
#include "src/app/in_memory_app_handle.h"
#include "src/clipboard/external_program.h"
#include "src/input/input_simulator_state.h"
#include "src/paste_tx/reliable_paste.h"
#include "src/settings/enum_names.h"
#include "src/settings/settings_store.h"
#include "tests/src/managers/history/log_capture.h"
#include "tests/support/eventually.h"

namespace parlen {
namespace {

using namespace std::chrono_literals;
using platform::clipboard::MemoryClipboard;
using platform::input::RecordingInput;

using parlen_test::eventually;

class PasteTest : public ::testing::Test {
 protected:
  // The clipboard and the input backend have to be managed before initialize_input_simulator,
  // which builds the simulator from the backend. Test name and process id in the folder name keep
  // parallel runs apart.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (std::string("parlen-paste-") + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    app_ = std::make_unique<InMemoryAppHandle>(InMemoryAppHandle::Options{.data_dir = dir_});
    app_->manage<platform::clipboard::Clipboard>(clipboard_);
    auto backend = std::make_shared<platform::input::InputBackend>();
    // Two keycodes type v in this layout; the tests expect 55 to be clicked, not 60, though 60 is
    // listed first.
    backend->layout = std::make_shared<platform::input::TableLayout>(
        std::map<char32_t, std::vector<platform::input::KeyCode>>{{U'v', {60, 55}}});
    backend->fallback_v_keycode = 55;
    auto input = std::make_unique<RecordingInput>();
    // Kept before ownership moves to the app, so that tests can still inspect and steer the
    // simulator.
    input_ = input.get();
    // Good for one call only, and only before SetUp returns: it moves the simulator out of a local
    // variable captured by reference. The initialize call below is that call.
    backend->create_simulator = [&input]() -> Result<std::unique_ptr<platform::input::InputSimulator>> {
      return std::unique_ptr<platform::input::InputSimulator>(std::move(input));
    };
    app_->manage(backend);
    ASSERT_TRUE(initialize_input_simulator(*app_));
    // The target: reads the clipboard when it sees the paste key, as an editor would.
    input_->on_action = [this](const std::string& action) {
      // Only these two actions count as a paste key. A test that changes the layout to another
      // keycode records nothing in pasted_.
      if (action == "click 55" || action == "click Insert")
        pasted_.push_back(clipboard_->read_as_other().value_or(""));
    };
    // The app and the fixture share this object, so a derived fixture can shorten the times after
    // it was managed.
    settle_ = std::make_shared<SettleTimings>();
    app_->manage(settle_);
  }
  void TearDown() override {
    // The app goes first, so that nothing it owns still uses the folder when it is removed.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Zeroes both delays before applying the edit, which keeps tests fast and still lets an edit set
  // its own delays. Settings that the edit doesn't name keep their values from earlier calls.
  void change(const std::function<void(AppSettings&)>& edit) {
    update_settings(*app_, [&](AppSettings& s) {
      s.paste_delay_ms = 0;
      s.paste_delay_after_ms = 0;
      edit(s);
    });
  }

  std::filesystem::path dir_;
  std::unique_ptr<InMemoryAppHandle> app_;
  std::shared_ptr<MemoryClipboard> clipboard_ = std::make_shared<MemoryClipboard>();
  // Not owned: it points into the simulator held by the app.
  RecordingInput* input_ = nullptr;
  // What the target read from the clipboard, one entry for each paste key it saw.
  std::vector<std::string> pasted_;
  std::shared_ptr<SettleTimings> settle_;
};

TEST_F(PasteTest, EachMethodSendsItsChordAndGivesTheClipboardBack) {
  struct Case {
    PasteMethod method;
    std::vector<std::string> actions;
  };
  // Modifiers are released in the reverse order of their presses. Direct hands over the text as
  // one action and None sends nothing.
  const Case cases[] = {
      {PasteMethod::CtrlV, {"press Control", "click 55", "release Control"}},
      {PasteMethod::ShiftInsert, {"press Shift", "click Insert", "release Shift"}},
      {PasteMethod::CtrlShiftV,
       {"press Control", "press Shift", "click 55", "release Shift", "release Control"}},
      {PasteMethod::Direct, {"text héllo wörld"}},
      {PasteMethod::None, {}},
  };
  for (const Case& c : cases) {
    change([&](AppSettings& s) { s.paste_method = c.method; });
    clipboard_->take_as_other("before");
    input_->clear();
    pasted_.clear();
    ASSERT_TRUE(paste_transcript("héllo wörld", *app_));
    EXPECT_EQ(input_->actions(), c.actions) << static_cast<int>(c.method);
    // Tells chords from the rest by length: a chord has at least press, click and release, while
    // Direct has one action and None has none. Only a chord makes the target read the clipboard.
    if (c.actions.size() >= 3) {
      EXPECT_EQ(pasted_, (std::vector<std::string>{"héllo wörld"}));
    }
    EXPECT_EQ(clipboard_->read_text().value(), "before");
  }
}

// Which key of the layout types V is the desktop test's (the real layout on an X server); here,
// a layout without one, and the chord's log lines, which name it Ctrl+V under the input module's target.
TEST_F(PasteTest, WithoutAKeyForVInTheLayoutTheReferenceKeyIsUsed) {
  LogCapture logs;
  auto backend = app_->try_state<platform::input::InputBackend>();
  // Replaced on the live backend after the simulator was built, so the key has to be looked up at
  // paste time and not remembered from the start.
  backend->layout = std::make_shared<platform::input::TableLayout>(
      std::map<char32_t, std::vector<platform::input::KeyCode>>{{U'v', {47}}});
  change([](AppSettings&) {});
  ASSERT_TRUE(paste_transcript("x", *app_));
  // Index 1 is the click, between the press and the release of Control.
  EXPECT_EQ(input_->actions()[1], "click 47");
  EXPECT_TRUE(logs.has(
      {"parlen_app_lib::input::macos", "Resolved Ctrl+V for the active keyboard layout to keycode 47"}));
  backend->layout = std::make_shared<platform::input::TableLayout>(
      std::map<char32_t, std::vector<platform::input::KeyCode>>{});
  input_->clear();
  ASSERT_TRUE(paste_transcript("x", *app_));
  EXPECT_EQ(input_->actions()[1], "click 55") << "the reference layout's key when the layout has none";
  // The reason inside the brackets is left out of the expected pieces, so its wording may change
  // freely.
  EXPECT_TRUE(
      logs.has({"parlen_app_lib::input::macos", "Could not resolve Ctrl+V for the active keyboard layout (",
                "); using US-layout V keycode 55"}));
}

TEST_F(PasteTest, TrailingSpaceAndCopyToClipboard) {
  change([](AppSettings& s) {
    s.paste_method = PasteMethod::None;
    s.append_trailing_space = true;
    s.auto_submit = true;
    s.clipboard_handling = ClipboardHandling::CopyToClipboard;
  });
  // An empty transcript plus the trailing space gives \" \", and even with method None that text
  // is left on the clipboard.
  ASSERT_TRUE(paste_transcript("", *app_));
  EXPECT_TRUE(input_->actions().empty()) << "none never submits";
  EXPECT_EQ(clipboard_->read_text().value(), " ");

  // clipboard_handling is not reset, so copying to the clipboard still applies to this second
  // paste.
  change([](AppSettings& s) {
    s.paste_method = PasteMethod::CtrlV;
    s.append_trailing_space = false;
    s.auto_submit = false;
  });
  clipboard_->take_as_other("before");
  ASSERT_TRUE(paste_transcript("kept", *app_));
  EXPECT_EQ(clipboard_->read_text().value(), "kept") << "restored first, then the transcript put back";
}

// The target gets time to see the new clipboard before the chord, and to read it before the
// earlier content comes back: as the clipboard and the simulator saw the steps happen.
TEST_F(PasteTest, TheDelaysSeparateTheWriteTheChordAndTheRestore) {
  constexpr auto kBefore = 40ms;
  constexpr auto kAfter = 20ms;
  for (PasteMethod method : {PasteMethod::CtrlV, PasteMethod::ShiftInsert, PasteMethod::CtrlShiftV}) {
    SCOPED_TRACE(static_cast<int>(method));
    // With reliable paste off the restore happens within paste_transcript, so both writes can be
    // checked as soon as it returns.
    change([&](AppSettings& s) {
      s.paste_method = method;
      s.reliable_paste = false;
      s.paste_delay_ms = kBefore.count();
      s.paste_delay_after_ms = kAfter.count();
    });
    clipboard_->take_as_other("before");
    // Writes add up over the three methods. Counting from here leaves exactly two for this round:
    // the transcript and the restore.
    const size_t earlier_writes = clipboard_->text_writes().size();
    input_->clear();
    ASSERT_TRUE(paste_transcript("dictated", *app_));
    const auto writes = clipboard_->text_writes();
    ASSERT_EQ(writes.size(), earlier_writes + 2);
    const auto& transcript = writes[earlier_writes];
    const auto& restore = writes[earlier_writes + 1];
    EXPECT_EQ(transcript.text, "dictated");
    EXPECT_EQ(restore.text, "before");
    const auto keys = input_->action_times();
    ASSERT_FALSE(keys.empty());
    // Only lower bounds are checked, so a slow machine can't fail the test: at least 40 ms from
    // the write to the first key, and at least 20 ms from the last key to the restore.
    EXPECT_GE(keys.front() - transcript.at, kBefore);
    EXPECT_GE(restore.at - keys.back(), kAfter);
  }
}

TEST_F(PasteTest, AFailedChordStillRestoresAndReportsTheStep) {
  change([](AppSettings& s) { s.auto_submit = true; });
  clipboard_->take_as_other("before");
  // The index counts from zero: operation 0, the press of Control, succeeds and operation 1, the
  // click, is refused.
  input_->fail_key_operation(1);
  Status pasted = paste_transcript("x", *app_);
  EXPECT_EQ(pasted.error(), "Failed to click V key: injection refused");
  EXPECT_EQ(input_->actions(), (std::vector<std::string>{"press Control"})) << "no release, no submit";
  EXPECT_EQ(clipboard_->read_text().value(), "before");
}

TEST_F(PasteTest, AClipboardThatCannotBeWrittenSendsNoKey) {
  clipboard_->take_as_other("before");
  clipboard_->fail_writes(true);
  Status pasted = paste_transcript("x", *app_);
  // The error names the failed step first and then carries the clipboard's own message.
  EXPECT_EQ(
      pasted.error(),
      "Failed to write to clipboard: Unknown error while interacting with the clipboard: write refused");
  EXPECT_TRUE(input_->actions().empty());
  EXPECT_EQ(clipboard_->read_text().value(), "before");
}

// The desktop reports the write done but keeps the earlier content (a Wayland compositor
// does so for a window without the focus): a chord would paste that content, so none is sent.
TEST_F(PasteTest, AWriteTheClipboardDidNotTakeSendsNoKeyAndFails) {
  const std::string not_taken =
      "Failed to write to clipboard: Unknown error while interacting with the clipboard: the text did not "
      "reach "
      "the clipboard, which still holds what was there before";
  clipboard_->take_as_other("the user's earlier copy");
  clipboard_->drop_writes(true);
  for (PasteMethod method : {PasteMethod::CtrlV, PasteMethod::ShiftInsert, PasteMethod::CtrlShiftV}) {
    // Both paste paths must notice the lost write. Auto submit is on as well, because a Return
    // sent after a failed paste would submit whatever the target held.
    for (bool reliable : {false, true}) {
      change([&](AppSettings& s) {
        s.paste_method = method;
        s.reliable_paste = reliable;
        s.auto_submit = true;
      });
      input_->clear();
      Status pasted = paste_transcript("dictated", *app_);
      EXPECT_EQ(pasted.error(), not_taken) << static_cast<int>(method) << " reliable=" << reliable;
      EXPECT_TRUE(input_->actions().empty()) << static_cast<int>(method) << " reliable=" << reliable;
      EXPECT_EQ(clipboard_->read_text().value(), "the user's earlier copy");
    }
  }
}

TEST_F(PasteTest, SubmitChordsAndAFailingSubmitLeavesSuccess) {
  struct Case {
    AutoSubmitKey key;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {AutoSubmitKey::Enter, {"press Return", "release Return"}},
      {AutoSubmitKey::CtrlEnter, {"press Control", "press Return", "release Return", "release Control"}},
      {AutoSubmitKey::CmdEnter, {"press Meta", "press Return", "release Return", "release Meta"}},
  };
  for (const Case& c : cases) {
    change([&](AppSettings& s) {
      s.paste_method = PasteMethod::Direct;
      s.auto_submit = true;
      s.auto_submit_key = c.key;
    });
    input_->clear();
    ASSERT_TRUE(paste_transcript("x", *app_));
    auto actions = input_->actions();
    // The first action is the typed text; what follows it is the submit chord.
    EXPECT_EQ(std::vector<std::string>(actions.begin() + 1, actions.end()), c.tail);
  }
  // The settings of the last case still apply. The text has been delivered by the time the submit
  // key fails, so the paste as a whole still reports success.
  input_->fail_key_operation(0);
  EXPECT_TRUE(paste_transcript("x", *app_));
}

TEST_F(PasteTest, NoSimulatorWithoutPermission) {
  // Takes the simulator made in SetUp out of the state, so that the refusal below is seen on a
  // fresh start.
  app_->manage<InputSimulatorState>(nullptr);
  auto permissions = std::make_shared<platform::permissions::ScriptedPermissions>();
  permissions->accessibility = false;
  app_->manage<platform::permissions::Permissions>(permissions);
  EXPECT_FALSE(initialize_input_simulator(*app_));
}

TEST_F(PasteTest, TheSimulatorMustExist) {
  app_->manage<InputSimulatorState>(nullptr);
  // Direct uses no paste chord, but it types through the simulator and so needs one too.
  change([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
  EXPECT_EQ(paste_transcript("x", *app_).error(), "Input simulator state is not initialized");
}

// The external program: a script that writes its arguments, one per line, to a file.
class ExternalProgramTest : public PasteTest {
 protected:
  // Each call overwrites the same file, so the configured path stays valid when the body changes.
  // The stream is a temporary and closes at the end of its statement; the script must be closed
  // and executable before it is run.
  std::filesystem::path script(const std::string& body) {
    auto path = dir_ / "paste.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
};

TEST_F(ExternalProgramTest, ReceivesTheTextAsItsOnlyArgument) {
  auto out = dir_ / "args";
  // The brackets show where each argument starts and ends: a text split at its spaces would give
  // several pairs.
  auto path = script("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + out.string() + "'");
  change([&](AppSettings& s) {
    s.paste_method = PasteMethod::ExternalScript;
    s.external_script_path = path.string();
    s.append_trailing_space = true;
  });
  // Quotes, $(...) and backticks would be changed or run if a shell saw the text; they must arrive
  // as they are, with the trailing space inside the same argument.
  ASSERT_TRUE(paste_transcript("it's $(not) a \"shell\"; `string`", *app_));
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "[it's $(not) a \"shell\"; `string` ]\n");
}

TEST_F(ExternalProgramTest, FailuresInTheirForms) {
  change([](AppSettings& s) {
    s.paste_method = PasteMethod::ExternalScript;
    s.external_script_path = "";
  });
  EXPECT_EQ(paste_transcript("x", *app_).error(), "External script path is not configured");

  auto path = script("exit 3");
  change([&](AppSettings& s) { s.external_script_path = path.string(); });
  EXPECT_EQ(paste_transcript("x", *app_).error(),
            "External script '" + path.string() + "' failed with exit code Some(3)");

  // Ends itself with a signal, so there is no exit code and the message says None. The settings
  // need no change because the path is the same.
  path = script("kill -KILL $$");
  EXPECT_EQ(paste_transcript("x", *app_).error(),
            "External script '" + path.string() + "' failed with exit code None");

  std::string missing = (dir_ / "missing").string();
  change([&](AppSettings& s) { s.external_script_path = missing; });
  EXPECT_EQ(paste_transcript("x", *app_).error(),
            "Failed to execute external script '" + missing + "': No such file or directory");
}

TEST_F(ExternalProgramTest, AProgramThatNeverEndsIsEnded) {
  auto path = script("sleep 60");
  // Called directly because the time limit is a parameter here: 200 ms instead of waiting out the
  // script's 60 seconds. The ended program has no exit code, hence None.
  Status ran = run_external_paste_program(
      path.string(), "x", [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, 200ms);
  EXPECT_EQ(ran.error(), "External script '" + path.string() + "' failed with exit code None");
}

// A chosen typing tool types instead of the simulator: fakes of the tools on a PATH of
// their own write what they were given.
class TypingToolTest : public PasteTest {
 protected:
  void SetUp() override {
    PasteTest::SetUp();
    const char* path = std::getenv("PATH");
    // Copied into a string because the setenv below may invalidate the pointer returned by getenv.
    saved_path_ = path ? path : "";
    std::filesystem::create_directories(dir_ / "bin");
    // The fakes' folder comes first so that they hide installed tools of the same name; the system
    // folders remain for cat and others used by the scripts.
    setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    // PATH belongs to the whole test process, so it is put back before the base class removes the
    // folder it names.
    setenv("PATH", saved_path_.c_str(), 1);
    PasteTest::TearDown();
  }
  void tool(const std::string& name, const std::string& body) {
    auto path = dir_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // A file that doesn't exist reads as an empty string, which the tests use as the sign that no
  // tool ran.
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string saved_path_;
};

TEST_F(TypingToolTest, EachToolGetsTheTextInItsOwnForm) {
  const std::string args =
      "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + (dir_ / "out").string() + "'";
  // For the tool that takes commands on standard input instead of arguments.
  const std::string input = "cat > '" + (dir_ / "out").string() + "'";
  struct Case {
    TypingTool tool;
    const char* name;
    std::string body;
    std::string expected;
  };
  // Starts with a dash to look like an option, which is why three of the tools get \"--\" before
  // it, and holds a newline and shell syntax.
  const std::string text = "-n it's $(not)\nshell";
  // dotool reads one command per line, so the newline can't be passed inside the text: it becomes
  // \"key enter\" between two type commands.
  const Case cases[] = {
      {TypingTool::Xdotool, "xdotool", args, "[type][--][-n it's $(not)\nshell]"},
      {TypingTool::Ydotool, "ydotool", args, "[type][--][-n it's $(not)\nshell]"},
      {TypingTool::Wtype, "wtype", args, "[-s][20][--][-n it's $(not)\nshell]"},
      {TypingTool::Kwtype, "kwtype", args, "[-n it's $(not)\nshell]"},
      {TypingTool::Dotool, "dotool", input, "type -n it's $(not)\nkey enter\ntype shell\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool(c.name, c.body);
    change([&](AppSettings& s) {
      s.paste_method = PasteMethod::Direct;
      s.typing_tool = c.tool;
      s.type_newlines = true;
    });
    ASSERT_TRUE(paste_transcript(text, *app_));
    EXPECT_EQ(read("out"), c.expected);
  }
  EXPECT_TRUE(input_->actions().empty()) << "the simulator typed too";
}

// A language model's reply that would end a bracketed paste, run two lines in a shell and
// retitle the terminal: typed, its newlines are spaces unless the user asked for Enter; pasted,
// they stay; no control reaches the target by any method.
TEST_F(TypingToolTest, ControlsNeverReachTheTargetAndNewlinesAreTypedOnlyWhenAskedFor) {
  // The literal is split before \"end\" because a hex escape takes every hex digit that follows,
  // and the e would become part of \\xAE.
  const std::string reply =
      "Hello there\x1b[201~\ntouch PWNED\n\x1b]0;owned\x07 \xE2\x80\xAE"
      "end";
  // Only the control characters go: the escape before \"[201~\" is dropped and the printable rest
  // stays. The bell and the text-direction mark U+202E vanish too, leaving one space between
  // \"owned\" and \"end\".
  const std::string shown = "Hello there[201~\ntouch PWNED\n]0;owned end";
  const std::string on_one_line = "Hello there[201~ touch PWNED ]0;owned end";
  tool("xdotool", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + (dir_ / "out").string() + "'");
  struct Case {
    TypingTool tool;
    bool type_newlines;
    std::vector<std::string> simulated;
    std::string tool_got;
  };
  // The fake xdotool is on the PATH in all rows, yet Auto must use the simulator; each row has
  // output on one side only.
  const Case cases[] = {
      {TypingTool::Auto, false, {"text " + on_one_line}, ""},
      {TypingTool::Auto, true, {"text " + shown}, ""},
      {TypingTool::Xdotool, false, {}, "[type][--][" + on_one_line + "]"},
      {TypingTool::Xdotool, true, {}, "[type][--][" + shown + "]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(stored_name(c.tool)) + (c.type_newlines ? " with newlines" : ""));
    // Removes the output of the row before, which would otherwise pass for this row's.
    std::filesystem::remove(dir_ / "out");
    input_->clear();
    change([&](AppSettings& s) {
      s.paste_method = PasteMethod::Direct;
      s.typing_tool = c.tool;
      s.type_newlines = c.type_newlines;
    });
    ASSERT_TRUE(paste_transcript(reply, *app_));
    EXPECT_EQ(input_->actions(), c.simulated);
    EXPECT_EQ(read("out"), c.tool_got);
  }

  // Only the method changes; the typing tool stays selected but has no part in a chord paste.
  change([](AppSettings& s) { s.paste_method = PasteMethod::CtrlV; });
  pasted_.clear();
  ASSERT_TRUE(paste_transcript(reply, *app_));
  EXPECT_EQ(pasted_, (std::vector<std::string>{shown}));
}

TEST_F(TypingToolTest, AFailingOrMissingToolIsReportedLikeThePasteProgram) {
  // kwtype is KDE's and has no Debian package, so it is on no PATH of this machine (xdotool and
  // wtype are installed for the desktop tests and benchmarks).
  change([](AppSettings& s) {
    s.paste_method = PasteMethod::Direct;
    s.typing_tool = TypingTool::Kwtype;
  });
  EXPECT_EQ(paste_transcript("x", *app_).error(), "Typing tool 'kwtype' was not found on the PATH");
  // The tool appears only now, so the second paste has to search the PATH again instead of keeping
  // the earlier failure.
  tool("kwtype", "exit 3");
  EXPECT_EQ(paste_transcript("x", *app_).error(), "Typing tool 'kwtype' failed with exit code Some(3)");
}

class ReliablePasteTest : public PasteTest {
 protected:
  // The limit is the wait when nobody reads the clipboard, and quiet is the pause wanted after a
  // read. Both are short here to keep the tests quick.
  void SetUp() override {
    PasteTest::SetUp();
    change([](AppSettings& s) { s.reliable_paste = true; });
    settle_->no_read_limit = 300ms;
    settle_->quiet = 50ms;
  }
  // The main thread's work: the settle thread posts the finish here.
  void wait_for_finish() {
    // The restore and the submit run inside drain_main_thread, on the test's own thread. Until a
    // test calls this, the clipboard keeps the transcript however long the settle thread has been
    // done.
    ASSERT_TRUE(eventually([&] { return app_->drain_main_thread() > 0; }));
  }
};

TEST_F(ReliablePasteTest, RestoresOnceTheReadsGoQuietAndSubmitsOnlyAfterARead) {
  change([](AppSettings& s) { s.auto_submit = true; });
  clipboard_->take_as_other("before");
  ASSERT_TRUE(paste_transcript("text", *app_));
  EXPECT_EQ(pasted_, (std::vector<std::string>{"text"}));
  // No race with the settle thread: the finish can't run before the drain below.
  EXPECT_EQ(clipboard_->read_text().value(), "text") << "still offered until the paste settles";
  wait_for_finish();
  EXPECT_EQ(clipboard_->read_text().value(), "before");
  EXPECT_EQ(input_->actions().back(), "release Return");
}

TEST_F(ReliablePasteTest, WithoutAReadItRestoresAfterTheLimitAndDoesNotSubmit) {
  change([](AppSettings& s) { s.auto_submit = true; });
  // Cleared before the paste, so the chord is sent but no read follows.
  input_->on_action = nullptr;  // a target that never reads
  clipboard_->take_as_other("before");
  ASSERT_TRUE(paste_transcript("text", *app_));
  wait_for_finish();
  EXPECT_EQ(clipboard_->read_text().value(), "before");
  // The chord's own release is still the last action, so no Return was sent: without a read there
  // is no sign that the text arrived.
  EXPECT_EQ(input_->actions().back(), "release Control");
}

TEST_F(ReliablePasteTest, SomethingCopiedMeanwhileIsLeftAlone) {
  clipboard_->take_as_other("before");
  ASSERT_TRUE(paste_transcript("text", *app_));
  // Takes the clipboard between the paste and its finish; restoring \"before\" now would destroy
  // the user's newer copy.
  clipboard_->take_as_other("copied by the user");
  wait_for_finish();
  EXPECT_EQ(clipboard_->read_text().value(), "copied by the user");
}

TEST_F(ReliablePasteTest, ASecondPasteFinishesTheFirstBeforeItsSnapshot) {
  clipboard_->take_as_other("before");
  input_->on_action = nullptr;
  ASSERT_TRUE(paste_transcript("first", *app_));
  // Without finishing the first paste, this one would take \"first\" for the user's content and
  // put that back at the end instead of \"before\".
  ASSERT_TRUE(paste_transcript("second", *app_));
  wait_for_finish();
  EXPECT_EQ(clipboard_->read_text().value(), "before");
}

}  // namespace
}  // namespace parlen
