// The real parlen on a private desktop (Xvfb and a session bus started here, no sound server,
// and a tray host only where a test adds one): the main window and its page, the bridge both
// ways, the shortcuts at start, closing with and without a tray host, quitting, second starts
// and signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <X11/keysym.h>

#include "tests/platform/linux/shell/fake_tray_watcher.h"
#include "tests/platform/linux/shell/parlen_on_desktop.h"
#include "tests/platform/linux/shell/x11_client.h"
#include "tests/support/x11_focus_client.h"

namespace parlen::testing {
namespace {

namespace fs = std::filesystem;

class ParlenDesktop : public ParlenOnDesktop {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.ready()) << "Xvfb or dbus-daemon did not start"; }

  bool logged(const std::string& text) const { return count(text) > 0; }
  bool wait_logged(const std::string& text) const { return wait_count(text, 1); }
  bool main_window_viewable() {
    auto window = x11_.find_window("Parlen");
    return window && x11_.is_viewable(*window);
  }
  // Exit status of the process once it has ended, or nothing while it runs.
  std::optional<int> ended() {
    int status = 0;
    if (waitpid(parlen_, &status, WNOHANG) != parlen_) return std::nullopt;
    parlen_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::optional<int> wait_ended() {
    std::optional<int> status;
    wait_until([&] { return (status = ended()).has_value(); });
    return status;
  }
  void start(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{PARLEN_EXECUTABLE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The page proves the bridge in the log only when asked to (see main_page_path).
    env["PARLEN_PAGE_BRIDGE_CHECK"] = "1";
    parlen_ = session_.spawn(argv, "parlen", env);
    ASSERT_TRUE(wait_logged("page bridge reply is_portable=false"))
        << read_file(session_.root() / "parlen.err") << log();
  }

  // Sends a toggle and a cancel from second starts with `env` and checks what they loaded.
  void expect_hand_over_alone(const std::map<std::string, std::string>& env);

  X11Client x11_{session_.display()};
};

TEST_F(ParlenDesktop, MainWindowShowsItsPageWhichTalksToTheNativeSide) {
  FakeTrayWatcher tray(session_.bus_address());
  ASSERT_TRUE(tray.ready());
  start();
  // The keyboard integration came up with the core: the stored bindings are registered.
  EXPECT_TRUE(logged("Shortcuts initialized successfully")) << log();
  // The reply reached the page: the page itself logged it through the bridge.
  EXPECT_TRUE(logged("[INFO][webview] page bridge reply is_portable=false"));
  ASSERT_TRUE(wait_until([&] { return main_window_viewable(); }));

  // The signal thread's record travels as an event from that thread to the page, which answers.
  kill(parlen_, SIGUSR1);
  EXPECT_TRUE(wait_logged("page received event: "));
  EXPECT_TRUE(wait_logged(
      "Coordinator received input binding=transcribe_with_post_process hotkey=SIGUSR1 pressed=true "
      "activation=toggle hold_threshold_ms=0 bypass_debounce=true"));

  const fs::path shot = fs::path(PARLEN_BUILD_DIR) / "parlen_main_window.png";
  fs::remove(shot);
  auto [status, out] = session_.run({"import", "-window", "root", shot.string()});
  EXPECT_EQ(status, 0);
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 0u);

  // With a tray host to bring it back, closing hides the window; the process goes on.
  x11_.request_close(*x11_.find_window("Parlen"));
  EXPECT_TRUE(wait_until([&] { return !main_window_viewable(); }));
  EXPECT_EQ(waitpid(parlen_, nullptr, WNOHANG), 0);

  // A second start without a flag brings it back and ends at once.
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE}).first, 0);
  EXPECT_TRUE(wait_until([&] { return main_window_viewable(); }));

  // The settings file and the history database were made readable by their owner only.
  for (const char* name : {"settings_store.json", "history.db"}) {
    const fs::path file = session_.home() / ".local/share/com.parlen.desktop" / name;
    ASSERT_TRUE(fs::exists(file)) << name;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

// The window belongs to the desktop entry (its StartupWMClass names the windows' class) and
// carries the application's icon at several sizes for title bars, task bars and switchers.
TEST_F(ParlenDesktop, TheMainWindowCarriesTheDesktopEntrysClassAndIcons) {
  start();
  ASSERT_TRUE(wait_until([&] { return main_window_viewable(); }));
  const std::string entry = read_file(fs::path(PARLEN_RESOURCES_DIR) / "linux/parlen.desktop");
  ASSERT_NE(entry.find("\nStartupWMClass=parlen\n"), std::string::npos) << entry;
  ASSERT_NE(entry.find("\nIcon=parlen\n"), std::string::npos) << entry;
  auto window = x11_.find_window("Parlen");
  ASSERT_TRUE(window);
  auto names = x11_.wm_class(*window);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->first, "parlen");
  std::vector<int> widths = x11_.icon_widths(*window);
  std::sort(widths.begin(), widths.end());
  EXPECT_GE(widths.size(), 3u);
  EXPECT_TRUE(std::find(widths.begin(), widths.end(), 16) != widths.end())
      << ::testing::PrintToString(widths);
  EXPECT_TRUE(std::find(widths.begin(), widths.end(), 48) != widths.end())
      << ::testing::PrintToString(widths);
}

// The web views' storage and caches (WebKit's folders named after the program) are the user's
// own, as the data folder is: readable by their owner only.
TEST_F(ParlenDesktop, TheWebStorageFoldersAreTheOwnersOnly) {
  start();
  ASSERT_TRUE(wait_until([&] { return main_window_viewable(); }));
  for (const fs::path& folder :
       {session_.home() / ".local/share/parlen", session_.home() / ".cache/parlen"}) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder); })) << folder;
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
}

// A second start without a flag while another application's window is in front with the
// focus: Parlen asks the window manager to activate its window (_NET_ACTIVE_WINDOW with the
// current time, which a window manager that prevents focus stealing honours), and the window
// manager raises it and gives it the focus.
TEST_F(ParlenDesktop, ASecondStartActivatesTheWindowThroughTheWindowManager) {
  const pid_t window_manager = session_.spawn({"openbox", "--sm-disable"}, "openbox");
  start();
  ASSERT_TRUE(wait_until([&] { return main_window_viewable(); }));
  const Window parlen = *x11_.find_window("Parlen");
  X11Client other_application(session_.display());
  const Window other = other_application.create_focused_window("Other");
  ASSERT_TRUE(wait_until([&] { return x11_.active_window() == other; })) << "openbox did not take the window";
  EXPECT_EQ(session_.run({PARLEN_EXECUTABLE}).first, 0);
  EXPECT_TRUE(wait_until([&] {
    const std::vector<Window> stack = x11_.stacking();
    return x11_.active_window() == parlen && !stack.empty() && stack.back() == parlen;
  })) << "still active: "
      << x11_.active_window().value_or(0);
  kill(window_manager, SIGTERM);
  waitpid(window_manager, nullptr, 0);
}

// A window manager asked for a narrow window, as a user dragging its edge or a tiling layout's
// column asks: the main window takes that width, down to 400 px, and goes no narrower.
TEST_F(ParlenDesktop, TheMainWindowTakesANarrowWidthDownTo400) {
  const pid_t window_manager = session_.spawn({"openbox", "--sm-disable"}, "openbox");
  start();
  ASSERT_TRUE(wait_until([&] { return main_window_viewable(); }));
  const Window parlen = *x11_.find_window("Parlen");
  struct Case {
    int asked;
    int width;
  };
  for (const Case& c : {Case{450, 450}, Case{300, 400}}) {
    SCOPED_TRACE(c.asked);
    ASSERT_EQ(session_
                  .run({"xdotool", "windowsize", std::to_string(parlen), std::to_string(c.asked),
                        std::to_string(c.asked)})
                  .first,
              0);
    EXPECT_TRUE(wait_until([&] {
      const auto box = x11_.geometry(parlen);
      return box && box->width == c.width && box->height == c.width;
    })) << x11_.geometry(parlen).value_or(ScreenRect{}).width;
  }
  kill(window_manager, SIGTERM);
  waitpid(window_manager, nullptr, 0);
}

TEST_F(ParlenDesktop, PageCallsSettingsModelAndHistoryCommandsThroughTheGeneratedBindings) {
  start();
  // Each line is written by the page once it has the command's reply (or the event).
  EXPECT_TRUE(wait_logged("[INFO][webview] bridge check get_app_settings language=auto")) << log();
  EXPECT_TRUE(wait_logged("[INFO][webview] bridge check settings-changed setting=show_whats_new_on_update"))
      << log();
  EXPECT_TRUE(wait_logged("[INFO][webview] bridge check get_available_models count=")) << log();
  EXPECT_TRUE(wait_logged("[INFO][webview] bridge check get_history_entries count=0 has_more=false"))
      << log();
  // The shell's own services: the data folder, a store held in memory, the window's title.
  EXPECT_TRUE(wait_logged(
      "[INFO][webview] bridge check shell services data_dir=com.parlen.desktop store=true title=Parlen"))
      << log();
  EXPECT_FALSE(fs::exists(session_.home() / ".local/share/com.parlen.desktop/bridge-check.json"));
  EXPECT_FALSE(logged("bridge check failed"));
}

TEST_F(ParlenDesktop, AUsersStartRunsNoBridgeSelfCheck) {
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen");
  // A first start shows the model step, which writes this line once it is drawn.
  ASSERT_TRUE(wait_logged("Model step offers")) << read_file(session_.root() / "parlen.err") << log();
  EXPECT_FALSE(logged("page bridge reply"));
  EXPECT_FALSE(logged("bridge check"));
}

TEST_F(ParlenDesktop, SecondStartsAndSignalsReachTheCoordinator) {
  start();
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  const Case cases[] = {
      {{"--toggle-transcription"},
       "Coordinator received input binding=transcribe hotkey=CLI pressed=true activation=toggle "
       "hold_threshold_ms=0 "
       "bypass_debounce=true"},
      {{"--cancel", "--toggle-post-process"},
       "Coordinator received input binding=transcribe_with_post_process hotkey=CLI pressed=true"},
      {{"--cancel"}, "Coordinator received cancel recording_was_active=false"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{PARLEN_EXECUTABLE};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(session_.run(argv).first, 0) << c.flags[0];
    EXPECT_TRUE(wait_logged(c.message)) << c.message;
  }
  EXPECT_TRUE(logged("Operation cancellation completed - returned to idle state"));
  kill(parlen_, SIGUSR2);
  EXPECT_TRUE(wait_logged("Coordinator received input binding=transcribe hotkey=SIGUSR2 pressed=true"))
      << log();
}

// Every shared object the dynamic loader loaded into the processes whose LD_DEBUG=files
// output went to files beginning with `prefix`, as it names them ("file=libgtk-3.so.0 [0]; ...").
std::vector<std::string> loaded_objects(const fs::path& prefix) {
  std::vector<std::string> objects;
  for (const auto& entry : fs::directory_iterator(prefix.parent_path())) {
    if (entry.path().filename().string().rfind(prefix.filename().string(), 0) != 0) continue;
    std::istringstream lines(read_file(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("file=");
      if (at == std::string::npos) continue;
      objects.push_back(line.substr(at + 5, line.find_first_of(" ;", at + 5) - (at + 5)));
    }
  }
  return objects;
}

// A second start costs only the hand-over: the process that sends the request loads neither
// GTK, WebKit, the speech library nor ONNX Runtime, and the running instance gets it; over the
// session bus, and over the instance socket where there is no bus.
void ParlenDesktop::expect_hand_over_alone(const std::map<std::string, std::string>& env) {
  const std::pair<std::string, std::string> cases[] = {
      {"--toggle-transcription", "Coordinator received input binding=transcribe hotkey=CLI pressed=true"},
      {"--cancel", "Coordinator received cancel"},
  };
  for (const auto& [flag, message] : cases) {
    const fs::path prefix = session_.root() / ("loader" + flag);
    std::map<std::string, std::string> traced = env;
    traced["LD_DEBUG"] = "files";
    traced["LD_DEBUG_OUTPUT"] = prefix.string();
    EXPECT_EQ(session_.run({PARLEN_EXECUTABLE, flag}, traced).first, 0) << flag;
    EXPECT_TRUE(wait_logged(message)) << flag << log();
    const std::vector<std::string> objects = loaded_objects(prefix);
    ASSERT_TRUE(std::any_of(objects.begin(), objects.end(),
                            [](const std::string& o) { return o.rfind("libc.so", 0) == 0; }))
        << flag << ": the loader reported nothing";
    // The sanitizer build's launcher loads the program with itself (src/CMakeLists.txt).
    if (PARLEN_LAUNCHER_LINKS_PROGRAM) continue;
    for (const char* heavy :
         {"libgtk", "libwebkit2gtk", "libtranscribe", "libonnxruntime", "libparlen_program"})
      EXPECT_FALSE(std::any_of(objects.begin(), objects.end(),
                               [&](const std::string& o) { return o.find(heavy) != std::string::npos; }))
          << flag << " loaded " << heavy;
  }
}

TEST_F(ParlenDesktop, ASecondStartHandsOverWithoutLoadingTheApplication) {
  start();
  expect_hand_over_alone({});
}

TEST_F(ParlenDesktop, WithoutASessionBusASecondStartHandsOverThroughTheSocketAlone) {
  const std::map<std::string, std::string> no_bus{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (session_.root() / "no-bus").string()}};
  start({}, no_bus);
  expect_hand_over_alone(no_bus);
}

// The signals whose handlers a process has installed, from the SigCgt mask of its status.
std::uint64_t caught_signals(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("SigCgt:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 7), nullptr, 16);
}

bool catches(std::uint64_t mask, int signal) {
  return (mask >> (signal - 1)) & 1;
}

// The children of a process whose command name starts with `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || std::atoi(stat.c_str() + close + 4) != parent) continue;
    if (read_file(entry.path() / "comm").rfind(name, 0) == 0) found.push_back(std::atoi(id.c_str()));
  }
  return found;
}

TEST_F(ParlenDesktop, JavaScriptGarbageCollectionKeepsOffTheRemoteControlSignals) {
  start();
  // JavaScriptCore suspends threads for its collector with a signal of its own; moved off SIGUSR1
  // it takes the real-time signal it was given, in the application and in its web process alike,
  // and SIGUSR1 and SIGUSR2 stay the remote control's.
  const int collector_signal = SIGRTMIN + 8;
  const std::vector<pid_t> web = children_named(parlen_, "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u) << "both windows' pages share one web process";
  EXPECT_TRUE(catches(caught_signals(web[0]), collector_signal));
  EXPECT_FALSE(catches(caught_signals(web[0]), SIGUSR1));
  EXPECT_FALSE(catches(caught_signals(web[0]), SIGUSR2));
  EXPECT_TRUE(catches(caught_signals(parlen_), collector_signal));

  // One signal is one press: exactly one input reaches the coordinator, and the web process
  // lives on.
  const std::string pressed =
      "Coordinator received input binding=transcribe_with_post_process hotkey=SIGUSR1";
  kill(parlen_, SIGUSR1);
  ASSERT_TRUE(wait_logged(pressed)) << log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(count(pressed), 1u) << log();
  EXPECT_EQ(children_named(parlen_, "WebKitWebProces"), web);
  EXPECT_EQ(waitpid(parlen_, nullptr, WNOHANG), 0);
}

// The entries of a process's starting environment, from /proc.
std::vector<std::string> environment_of(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> entries;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    entries.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return entries;
}

// The application runs with the compute threads' settings the launcher chose before it loaded
// it (and with it libgomp and OpenBLAS), which every program it starts inherits: its web process
// among them.
TEST_F(ParlenDesktop, TheApplicationAndWhatItStartsRunWithTheChosenComputeSettings) {
  start();
  const std::vector<pid_t> web = children_named(parlen_, "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u);
  const std::vector<std::string> env = environment_of(web[0]);
  const auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("OPENBLAS_NUM_THREADS=1"));
  EXPECT_TRUE(has("GOMP_SPINCOUNT=0") || has("GOMP_SPINCOUNT=100000"));
}

TEST_F(ParlenDesktop, StartHiddenKeepsTheMainWindowHidden) {
  FakeTrayWatcher tray(session_.bus_address());
  ASSERT_TRUE(tray.ready());
  start({"--start-hidden"});
  EXPECT_TRUE(logged("Starting hidden with tray available: launching as Accessory (no Dock icon)"));
  auto window = x11_.find_window("Parlen");
  EXPECT_FALSE(window && x11_.is_viewable(*window));
  // The icon reached the tray host.
  EXPECT_TRUE(wait_until([&] { return !tray.items().empty(); }));
}

TEST_F(ParlenDesktop, WithoutATrayHostStartHiddenShowsTheWindowAndClosingItQuits) {
  start({"--start-hidden"});
  EXPECT_TRUE(wait_until([&] { return main_window_viewable(); }));
  EXPECT_TRUE(logged("Starting with the main window shown although start hidden is asked for: no tray host"))
      << log();
  EXPECT_FALSE(logged("Starting hidden with tray available"));

  // Nothing could bring a hidden window back: closing it ends the process.
  x11_.request_close(*x11_.find_window("Parlen"));
  EXPECT_EQ(wait_ended(), std::optional<int>(0)) << log();
  EXPECT_TRUE(logged("Main window closed with no tray host to bring it back")) << log();
}

TEST_F(ParlenDesktop, TheTraysQuitStopsTheThreadsAndEndsTheProcess) {
  FakeTrayWatcher tray(session_.bus_address());
  ASSERT_TRUE(tray.ready());
  start();
  ASSERT_TRUE(wait_until([&] { return !tray.items().empty(); }));
  // The icon's menu is built once the core is up; click Quit as a user does in the panel.
  std::optional<std::string> refused;
  ASSERT_TRUE(wait_until([&] { return !(refused = tray.click("Quit")); })) << *refused;
  EXPECT_EQ(wait_ended(), std::optional<int>(0)) << log();
  EXPECT_TRUE(logged("Quit requested by the tray menu"));
  // Each background thread was stopped and joined before the process ended.
  EXPECT_TRUE(logged("secure-input monitor stopped")) << log();
  EXPECT_TRUE(logged("Idle watcher thread joined successfully")) << log();
  EXPECT_TRUE(logged("Transcription coordinator exited")) << log();
}

// The icon as a host finds it: a name looked up in the item's own icon folder, as every
// StatusNotifier host does (swaybar draws no file path given as the name).
TEST_F(ParlenDesktop, TheTrayIconIsANameInTheItemsIconFolder) {
  FakeTrayWatcher tray(session_.bus_address());
  ASSERT_TRUE(tray.ready());
  start();
  std::optional<std::string> name, folder;
  ASSERT_TRUE(wait_until([&] {
    name = tray.item_text("IconName");
    folder = tray.item_text("IconThemePath");
    return name && folder && !name->empty();
  })) << name.value_or("(no IconName)");
  EXPECT_EQ(name->find('/'), std::string::npos) << *name;
  EXPECT_TRUE(fs::is_regular_file(fs::path(*folder) / (*name + ".png"))) << *folder << " " << *name;
}

// A build from source has no update endpoint: the tray offers no update check that could only
// fail, as it offers none while the environment locks checks.
TEST_F(ParlenDesktop, TheTrayOffersNoUpdateCheckInABuildWithoutAnUpdateEndpoint) {
  FakeTrayWatcher tray(session_.bus_address());
  ASSERT_TRUE(tray.ready());
  start();
  std::vector<std::string> labels;
  ASSERT_TRUE(wait_until([&] {
    labels = tray.menu_labels();
    return std::find(labels.begin(), labels.end(), "Quit") != labels.end();
  }));
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Settings..."), labels.end());
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "Check for Updates..."), labels.end());
}

TEST_F(ParlenDesktop, ControlQInTheMainWindowQuits) {
  start();
  ASSERT_TRUE(wait_until([&] { return main_window_viewable(); }));
  session_.enter();
  testing_support::XTestKeyboard keyboard;
  ASSERT_TRUE(keyboard.ok());
  x11_.focus(*x11_.find_window("Parlen"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keyboard.key(XK_Control_L, true);
  keyboard.tap(XK_q);
  keyboard.key(XK_Control_L, false);
  EXPECT_EQ(wait_ended(), std::optional<int>(0)) << log();
  EXPECT_TRUE(logged("Quit requested by the main window (Ctrl+Q)"));
}

// A history database the program can never open: each is set aside, a new one is made, and the
// user is told on the main page.
struct DamagedHistory {
  std::string name;
  std::function<void(DesktopSession&, const fs::path& db)> damage;
  friend void PrintTo(const DamagedHistory& c, std::ostream* out) { *out << c.name; }
};

class ParlenDamagedHistory : public ParlenDesktop, public ::testing::WithParamInterface<DamagedHistory> {};

TEST_P(ParlenDamagedHistory, IsSetAsideAndReplacedAndTheUserIsTold) {
  const fs::path data = session_.home() / ".local/share/com.parlen.desktop";
  fs::create_directories(data / "recordings");
  std::ofstream(data / "recordings" / "parlen-1.wav") << "the user's speech";
  GetParam().damage(session_, data / "history.db");
  start();
  EXPECT_TRUE(wait_logged("is unusable (")) << log();
  // The page showed the notice (and said so in the log, as it logs every notice it shows).
  EXPECT_TRUE(
      wait_logged("[WARN][webview] Start notice shown: History Could Not Be Read: The history database "
                  "could not be read"))
      << log();
  auto [status, version] = session_.run({"sqlite3", (data / "history.db").string(), "PRAGMA user_version"});
  EXPECT_EQ(status, 0);
  EXPECT_EQ(version, "4\n");
  size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().starts_with("history.db.unreadable.")) ++kept;
  EXPECT_EQ(kept, 1u);
  // A replaced database says nothing of the recordings: they stay.
  EXPECT_EQ(read_file(data / "recordings" / "parlen-1.wav"), "the user's speech");
}

void write_history_with_rows(DesktopSession& session, const fs::path& db) {
  std::string sql =
      "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
      "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, "
      "transcription_text TEXT NOT NULL); PRAGMA user_version = 1;";
  for (int i = 0; i < 200; ++i)
    sql +=
        "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
        "('parlen-" +
        std::to_string(i) + ".wav', " + std::to_string(i) + ", 't', '" + std::string(400, 'x') + "');";
  ASSERT_EQ(session.run({"sqlite3", db.string(), sql}).first, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Start, ParlenDamagedHistory,
    ::testing::Values(DamagedHistory{"Truncated",
                                     [](DesktopSession& session, const fs::path& db) {
                                       write_history_with_rows(session, db);
                                       fs::resize_file(db, fs::file_size(db) / 2);
                                     }},
                      DamagedHistory{"NotADatabase",
                                     [](DesktopSession&, const fs::path& db) {
                                       std::ofstream(db) << std::string(8192, 'n') << "not a database";
                                     }},
                      DamagedHistory{
                          "AFolder",
                          [](DesktopSession&, const fs::path& db) { fs::create_directories(db / "inner"); }},
                      DamagedHistory{"ALinkToNothing",
                                     [](DesktopSession&, const fs::path& db) {
                                       fs::create_symlink(db.parent_path() / "gone" / "history.db", db);
                                     }}),
    [](const ::testing::TestParamInfo<DamagedHistory>& param_info) { return param_info.param.name; });

// A history.db that holds no history table (a start killed between creating the file and
// writing the schema, a file cut to its first bytes): the start makes the schema anew, and the
// recordings already in the folder stay, at this start and at every later one, while a
// recording made after it whose row is gone is still tidied away.
struct HistoryWithoutSchema {
  std::string name;
  std::string bytes;
  friend void PrintTo(const HistoryWithoutSchema& c, std::ostream* out) { *out << c.name; }
};

class ParlenHistoryWithoutSchema : public ParlenDesktop,
                                   public ::testing::WithParamInterface<HistoryWithoutSchema> {};

TEST_P(ParlenHistoryWithoutSchema, KeepsTheRecordingsAtEveryStart) {
  const fs::path data = session_.home() / ".local/share/com.parlen.desktop";
  const fs::path recordings = data / "recordings";
  fs::create_directories(recordings);
  const std::vector<std::string> names = {"parlen-1700000001.wav", "parlen-1700000002.wav",
                                          "parlen-1700000003.wav", "parlen-1700000003-1.wav"};
  for (const auto& name : names) std::ofstream(recordings / name) << "RIFF the user's speech " << name;
  std::ofstream(data / "history.db", std::ios::binary) << GetParam().bytes;
  const auto all_there = [&] {
    for (const auto& name : names)
      if (read_file(recordings / name) != "RIFF the user's speech " + name) return false;
    return true;
  };

  fs::permissions(data / "history.db", fs::perms(0644));
  start();
  EXPECT_TRUE(all_there()) << log();
  EXPECT_EQ(query("SELECT COUNT(*) FROM transcription_history"), "0");
  // A database an earlier version left readable by others is closed up.
  EXPECT_EQ(fs::status(data / "history.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  kill(parlen_, SIGTERM);
  ASSERT_TRUE(wait_ended().has_value()) << log();

  // The next start finds the schema and no row naming them: they are still the user's. A
  // recording of this database whose row went (a delete killed before the file went) is not.
  std::ofstream(recordings / "parlen-1800000000.wav") << "RIFF a deleted entry's";
  const size_t replies = count("page bridge reply is_portable=false");
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_PAGE_BRIDGE_CHECK", "1"}});
  ASSERT_TRUE(wait_count("page bridge reply is_portable=false", replies + 1)) << log();
  EXPECT_TRUE(all_there()) << log();
  EXPECT_FALSE(fs::exists(recordings / "parlen-1800000000.wav")) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Start, ParlenHistoryWithoutSchema,
    ::testing::Values(HistoryWithoutSchema{"Empty", ""}, HistoryWithoutSchema{"OneByte", "x"},
                      // The 100-byte header of a database whose pages were never written.
                      HistoryWithoutSchema{"HeaderOnly",
                                           [] {
                                             std::string header("SQLite format 3\0", 16);
                                             header += std::string("\x10\x00\x01\x01\x00\x40\x20\x20", 8);
                                             header.resize(100, '\0');
                                             header[31] = 1;  // one page
                                             return header;
                                           }()}),
    [](const ::testing::TestParamInfo<HistoryWithoutSchema>& param_info) { return param_info.param.name; });

TEST_F(ParlenDesktop, AHistoryFromANewerVersionStopsTheStartWithADialog) {
  const fs::path data = session_.home() / ".local/share/com.parlen.desktop";
  fs::create_directories(data);
  ASSERT_EQ(session_.run({"sqlite3", (data / "history.db").string(), "PRAGMA user_version = 99"}).first, 0);
  parlen_ = session_.spawn({PARLEN_EXECUTABLE}, "parlen");
  std::optional<Window> dialog;
  ASSERT_TRUE(wait_until([&] { return (dialog = x11_.find_window("Parlen cannot start")).has_value(); }))
      << read_file(session_.root() / "parlen.err") << log();
  EXPECT_TRUE(wait_until([&] { return x11_.is_viewable(*dialog); }));
  // The dialog holds the start until the user closes it.
  EXPECT_FALSE(ended().has_value());
  x11_.request_close(*dialog);
  EXPECT_EQ(wait_ended(), std::optional<int>(101));
  EXPECT_NE(read_file(session_.root() / "parlen.err")
                .find("fatal: Failed to initialize history manager: Database migration number 99 is higher"),
            std::string::npos)
      << read_file(session_.root() / "parlen.err");
  // Nothing was changed or set aside: a newer version can still read it.
  auto [status, version] = session_.run({"sqlite3", (data / "history.db").string(), "PRAGMA user_version"});
  EXPECT_EQ(version, "99\n");
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_FALSE(entry.path().filename().string().starts_with("history.db.unreadable.")) << entry.path();
}

}  // namespace
}  // namespace parlen::testing
