// The shell's store, path, window, menu and global-shortcut commands over the fake shell, as a
// page calls them: the command name, its arguments and the exact reply or refusal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <span>

#include "platform/fake/keys/fake_global_shortcuts.h"
#include "platform/fake/shell/fake_shell.h"
#include "src/app/in_memory_app_handle.h"
#include "src/lib/plugins/plugin_commands.h"
#include "tests/support/scratch_dir.h"

namespace parlen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

struct Answer {
  bool ok = false;
  ordered_json value;
};

// One command of a plugin, its arguments and the reply or refusal it must give.
struct CommandCase {
  const char* command;
  json args;
  bool ok;
  ordered_json value;
};

// Gives each test a fresh host over fake services and a scratch folder. Commands go through call,
// which wraps them in an Invoke as a page would, and expect compares the outcome. The fakes are
// managed by the app handle and also kept here, so a test can prepare and inspect them.
class ShellPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "home/.config");
    // The host is given this map in place of the process environment. XDG_CONFIG_HOME is absent,
    // which makes .config under HOME the expected answer.
    env_ = {{"HOME", (root_ / "home").string()}, {"XDG_CACHE_HOME", "relative/ignored"}};
    app_ = std::make_shared<InMemoryAppHandle>(
        InMemoryAppHandle::Options{.data_dir = root_ / "data",
                                   .resources_dir = root_ / "share/parlen",
                                   .open_windows = {"main", "recording_overlay"}});
    shell_ = std::make_shared<platform::shell::FakeShell>();
    shortcuts_ = std::make_shared<platform::keys::FakeGlobalShortcuts>();
    app_->manage<platform::shell::Shell>(shell_);
    app_->manage<platform::keys::GlobalShortcutService>(shortcuts_);
    PluginServices services;
    // Looks env_ up afresh on each call; a name missing from the map counts as unset. It holds
    // this, so it must not be used after the fixture is gone.
    services.environment = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    host_ = std::make_unique<PluginHost>(listeners_, services);
  }

  // Sends one command and returns its answer. The plugin: prefix is added here, so callers write
  // path|join. window is the label of the calling page, which window commands take as their target
  // when no label is given.
  Answer call(const std::string& command, json args = json::object(), const std::string& window = "main") {
    auto answer = std::make_shared<std::optional<Answer>>();
    host_->handle(Invoke{.app = app_,
                         .window_label = window,
                         .command = "plugin:" + command,
                         .body = std::move(args),
                         .reply = std::make_shared<ReplyHandle>([answer](bool ok, const ordered_json& value) {
                           *answer = Answer{ok, value};
                         })});
    // The answer must be there as soon as handle returns. A missing one is recorded and replaced
    // below, so the test goes on; ASSERT_TRUE would not compile in a method that returns a value.
    EXPECT_TRUE(answer->has_value()) << command;
    return answer->value_or(Answer{false, "no answer"});
  }
  void expect(const std::string& command, json args, bool ok, const ordered_json& value,
              const std::string& window = "main") {
    Answer answer = call(command, std::move(args), window);
    EXPECT_EQ(answer.ok, ok) << command << " " << answer.value.dump();
    EXPECT_EQ(answer.value, value) << command;
  }
  // `expect` of each case's command of the plugin `plugin`.
  void expect_each(const std::string& plugin, std::span<const CommandCase> cases) {
    // Rows run in order against the same host, so a row may rely on what an earlier one changed.
    for (const CommandCase& c : cases) expect(plugin + "|" + c.command, c.args, c.ok, c.value);
  }
  platform::shell::FakeWindow* make_window(const std::string& label, bool resizable = true) {
    platform::shell::WindowOptions options;
    options.label = label;
    options.title = label == "main" ? "Parlen" : "Recording Overlay";
    options.size = {680, 570};
    options.position = platform::shell::Position{100, 50};
    options.resizable = resizable;
    options.always_on_top = label != "main";
    EXPECT_TRUE(shell_->create_window(options));
    return shell_->fake_window(label);
  }

  // Members are destroyed from the bottom up: host_ goes first, while the listeners and the
  // environment map it was given still exist, and the scratch folder goes last.
  parlen_test::ScratchDir scratch_{"plugins"};
  const fs::path root_ = scratch_.path();
  std::map<std::string, std::string> env_;
  std::shared_ptr<InMemoryAppHandle> app_;
  std::shared_ptr<platform::shell::FakeShell> shell_;
  std::shared_ptr<platform::keys::FakeGlobalShortcuts> shortcuts_;
  EventListeners listeners_;
  std::unique_ptr<PluginHost> host_;
};

TEST_F(ShellPlugins, PathAnswersTheXdgAndApplicationFolders) {
  // Written after the host was built, so the entries count only if the file is read when a command
  // runs.
  std::ofstream(root_ / "home/.config/user-dirs.dirs")
      << "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_DOWNLOAD_DIR=\"/srv/down\"\n"
         "XDG_VIDEOS_DIR=\"$HOME/\"\n";
  const std::string home = (root_ / "home").string();
  const std::string data = (root_ / "data").string();
  struct Case {
    unsigned directory;
    json path;
    bool ok;
    ordered_json value;
  };
  // A null path asks for the folder itself; a relative one is appended, so 14 with
  // recordings/a.wav gives that file below the data folder. A path that is absolute or climbs out
  // with .. is refused. Number 18 gives Desktop although user-dirs.dirs has no entry for it, while
  // 6 is refused for the same lack.
  const Case cases[] = {
      {1, nullptr, true, home + "/Musik"},
      {2, nullptr, true, home + "/.cache"},  // a relative XDG_CACHE_HOME is ignored
      {3, nullptr, true, home + "/.config"},
      {4, nullptr, true, home + "/.local/share"},
      {7, nullptr, true, "/srv/down"},
      {10, nullptr, false, "unknown path"},  // switched off: set to $HOME itself
      {6, nullptr, false, "unknown path"},   // not in user-dirs.dirs
      {11, nullptr, true, (root_ / "share/parlen").string()},
      {12, nullptr, true, "/tmp"},
      {13, nullptr, true, home + "/.config/com.parlen.desktop"},
      {14, nullptr, true, data},
      {14, "recordings/a.wav", true, data + "/recordings/a.wav"},
      {14, "../settings_store.json", false,
       "cannot traverse directory, rewrite the path without the use of `../`"},
      {14, "/etc/passwd", false, "cannot traverse directory, rewrite the path without the use of `../`"},
      {15, nullptr, true, data},
      {16, nullptr, true, home + "/.cache/com.parlen.desktop"},
      {17, nullptr, true, data + "/logs"},
      {18, nullptr, true, home + "/Desktop"},
      {19, nullptr, true, home + "/.local/bin"},
      {20, nullptr, true, home + "/.local/share/fonts"},
      {21, nullptr, true, home},
      {22, nullptr, false, "unknown path"},
      {0, nullptr, false, "unknown path"},
      {24, nullptr, false, "unknown path"},
  };
  for (const auto& c : cases)
    expect("path|resolve_directory", {{"directory", c.directory}, {"path", c.path}}, c.ok, c.value);
  expect("path|resolve_directory", {{"path", "x"}}, false,
         "invalid args `directory` for command `plugin:path|resolve_directory`: command "
         "plugin:path|resolve_directory missing required key directory");
}

TEST_F(ShellPlugins, PathOperationsWorkOnTheTextAlone) {
  // None of these paths has to exist on disk. join strings the parts together and then normalises:
  // /a/b/../c/d.txt becomes /a/c/d.txt, and an absolute part discards what came before it. Only
  // the last extension counts, so c.tar.gz gives gz. A missing parent, extension or basename is an
  // error, not an empty reply.
  const CommandCase cases[] = {
      {"join", {{"paths", {"/a", "b/", "../c", "d.txt"}}}, true, "/a/c/d.txt"},
      {"join", {{"paths", {"a", "/b"}}}, true, "/b"},
      {"normalize", {{"path", "/a/./b/../c/"}}, true, "/a/c"},
      {"normalize", {{"path", ""}}, true, "."},
      {"is_absolute", {{"path", "/a"}}, true, true},
      {"is_absolute", {{"path", "a/b"}}, true, false},
      {"dirname", {{"path", "/a/b/c.wav"}}, true, "/a/b"},
      {"dirname", {{"path", "c.wav"}}, false, "Couldn't get the parent directory"},
      {"extname", {{"path", "/a/b/c.tar.gz"}}, true, "gz"},
      {"extname", {{"path", "/a/b/c"}}, false, "Couldn't get the extension of the file"},
      {"basename", {{"path", "/a/b/c.wav"}}, true, "c.wav"},
      {"basename", {{"path", "/a/b/c.wav"}, {"ext", ".wav"}}, true, "c"},
      {"basename", {{"path", "/"}}, false, "Couldn't get the basename"},
      {"joins", {{"paths", {"a"}}}, false, "Command joins not found"},
  };
  expect_each("path", cases);
  // A relative result starts from the working directory of the test process, where x/../y
  // collapses to y. The expected text is therefore computed, not listed in the table.
  Answer resolved = call("path|resolve", {{"paths", {"x", "../y"}}});
  ASSERT_TRUE(resolved.ok);
  EXPECT_EQ(resolved.value, (fs::current_path() / "y").lexically_normal().string());
}

TEST_F(ShellPlugins, StoresLiveInTheDataFolderAndAreWrittenForTheUserOnly) {
  // The defaults matter twice: they fill the new store now, and reset goes back to them near the
  // end.
  Answer loaded = call("store|load", {{"path", "prefs/ui.json"}, {"options", {{"defaults", {{"zoom", 1}}}}}});
  ASSERT_TRUE(loaded.ok) << loaded.value;
  const uint64_t rid = loaded.value.get<uint64_t>();
  const json store = {{"rid", rid}};
  struct Step {
    const char* command;
    json extra;
    ordered_json value;
  };
  // Each step builds on the ones before. get answers a pair of value and whether the key was
  // found, so a missing key is [null, false] and no error. Keys come in the order they were added:
  // sorted, theme would precede zoom. The second delete answers false because the key is already
  // gone. Entries are parsed from text because nlohmann reads a braced list of pairs that start
  // with a string as an object, not as an array of arrays.
  const Step steps[] = {
      {"get", {{"key", "zoom"}}, ordered_json::array({1, true})},
      {"set", {{"key", "theme"}, {"value", {{"dark", true}}}}, nullptr},
      {"set", {{"key", "zoom"}, {"value", 2}}, nullptr},
      {"get", {{"key", "missing"}}, ordered_json::array({nullptr, false})},
      {"has", {{"key", "theme"}}, true},
      {"keys", json::object(), ordered_json::array({"zoom", "theme"})},
      {"values", json::object(), ordered_json::parse(R"([2, {"dark": true}])")},
      {"entries", json::object(), ordered_json::parse(R"([["zoom", 2], ["theme", {"dark": true}]])")},
      {"length", json::object(), 2},
      {"delete", {{"key", "theme"}}, true},
      {"delete", {{"key", "theme"}}, false},
  };
  for (const auto& step : steps) {
    json args = store;
    args.update(step.extra);
    expect(std::string("store|") + step.command, args, true, step.value);
  }
  // No step asks for a save, so the commands that change the store must write the file themselves.
  // What is left is zoom at 2, since theme was deleted.
  const fs::path file = root_ / "data/prefs/ui.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(json::parse(std::ifstream(file)), json({{"zoom", 2}}));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(root_ / "data/prefs"))
    EXPECT_EQ(entry.path().filename(), "ui.json");  // no temporary file left behind

  // Both pages share one store per file; another process's edit comes in on reload.
  expect("store|load", {{"path", "prefs/ui.json"}}, true, rid, "recording_overlay");
  expect("store|get_store", {{"path", "prefs/ui.json"}}, true, rid);
  expect("store|get_store", {{"path", "other.json"}}, true, nullptr);
  // Changes the file behind the store's back. The temporary stream closes at the end of the
  // statement, so the text is in the file before reload reads it.
  std::ofstream(file) << R"({"zoom": 3})";
  expect("store|reload", store, true, nullptr);
  expect("store|get", {{"rid", rid}, {"key", "zoom"}}, true, ordered_json::array({3, true}));
  // From 3 back to the default 1. The second load above gave no defaults, and the first ones still
  // apply.
  expect("store|reset", store, true, nullptr);
  expect("store|get", {{"rid", rid}, {"key", "zoom"}}, true, ordered_json::array({1, true}));
  expect("store|clear", store, true, nullptr);
  // Unlike reset, clear does not bring the defaults back: the length is 0 and not 1.
  expect("store|length", store, true, 0);

  // Closed, the id is gone.
  expect("resources|close", store, true, nullptr);
  expect("store|length", store, false, "resource id " + std::to_string(rid) + " is invalid");
}

TEST_F(ShellPlugins, StorePathsStayInsideTheDataFolderAndOffTheSettingsFile) {
  // A folder link inside the data folder, so link/x.json reads as inside but lands in /etc.
  fs::create_symlink("/etc", root_ / "data/link");
  std::ofstream(root_ / "data/broken.json") << "{not json";
  std::ofstream(root_ / "data/list.json") << "[1, 2]";
  // Another spelling does not help: ./settings_store.json is the same file as settings_store.json,
  // and a/../../b.json ends one level above the data folder.
  for (const char* path : {"../outside.json", "/etc/x.json", "settings_store.json", "./settings_store.json",
                           "history.db", "a/../../b.json", "link/x.json", ""}) {
    expect("store|load", {{"path", path}}, false, std::string("forbidden path: ") + path);
    EXPECT_FALSE(fs::exists(root_ / "outside.json"));
  }
  Answer broken = call("store|load", {{"path", "broken.json"}});
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.value.get<std::string>().starts_with("failed to load store ")) << broken.value;
  // Valid JSON is not enough: a store needs an object at the top, so this array is refused.
  Answer list = call("store|load", {{"path", "list.json"}});
  EXPECT_FALSE(list.ok);
  EXPECT_TRUE(list.value.get<std::string>().ends_with("it is not a JSON object")) << list.value;
  EXPECT_EQ(fs::file_size(root_ / "data/list.json"), 6u);  // never overwritten
  expect("store|set", {{"rid", 99u}, {"key", "a"}, {"value", 1}}, false, "resource id 99 is invalid");
  expect("store|drop", {{"rid", 1u}}, false, "Command drop not found");
}

TEST_F(ShellPlugins, WindowQueriesDescribeTheWindowsAndMonitors) {
  auto* main = make_window("main");
  make_window("recording_overlay", false);
  // Two screens side by side, the second starting at x 1920 with scale 2. On the first, the work
  // area leaves out 32 rows at the top: 1080 - 32 = 1048.
  shell_->set_monitors({platform::shell::Monitor{0, 0, 1920, 1080, 32, 1048, 1, true, "HDMI-1", 0, 1920},
                        platform::shell::Monitor{1920, 0, 2560, 1440, 0, 1440, 2, false, "", 1920, 2560}});
  // On the second screen, whereas the main window at 100, 50 is on the first; current_monitor must
  // follow the window.
  shell_->set_cursor_position(platform::shell::Position{2000, 10});
  (void)main->show();
  (void)main->focus();
  const ordered_json hdmi = ordered_json::parse(
      R"({"name": "HDMI-1", "size": {"width": 1920, "height": 1080}, "position": {"x": 0, "y": 0},
          "workArea": {"position": {"x": 0, "y": 32}, "size": {"width": 1920, "height": 1048}},
          "scaleFactor": 1.0})");
  const ordered_json second = ordered_json::parse(
      R"({"name": null, "size": {"width": 2560, "height": 1440}, "position": {"x": 1920, "y": 0},
          "workArea": {"position": {"x": 1920, "y": 0}, "size": {"width": 2560, "height": 1440}},
          "scaleFactor": 2.0})");
  // Without a label a command is about the calling window, main. For monitor_from_point, x 2000
  // falls on the second screen, while -5 is left of both and gives null as a valid answer. Order
  // matters: is_maximized is false near the top and true after internal_toggle_maximize has run on
  // main. The overlay refuses that command because it was made not resizable.
  const CommandCase cases[] = {
      {"title", json::object(), true, "Parlen"},
      {"title", {{"label", "recording_overlay"}}, true, "Recording Overlay"},
      {"title", {{"label", "settings"}}, false, "window not found: settings"},
      {"inner_size", json::object(), true, ordered_json::parse(R"({"width": 680.0, "height": 570.0})")},
      {"outer_position", json::object(), true, ordered_json::parse(R"({"x": 100.0, "y": 50.0})")},
      {"scale_factor", json::object(), true, 1.0},
      {"is_visible", json::object(), true, true},
      {"is_visible", {{"label", "recording_overlay"}}, true, false},
      {"is_focused", json::object(), true, true},
      {"is_maximized", json::object(), true, false},
      {"is_resizable", {{"label", "recording_overlay"}}, true, false},
      {"is_always_on_top", {{"label", "recording_overlay"}}, true, true},
      {"is_decorated", json::object(), true, true},
      {"theme", json::object(), true, "light"},
      {"get_all_windows", json::object(), true, ordered_json::array({"main", "recording_overlay"})},
      {"available_monitors", json::object(), true, ordered_json::array({hdmi, second})},
      {"primary_monitor", json::object(), true, hdmi},
      {"current_monitor", json::object(), true, hdmi},
      {"monitor_from_point", {{"x", 2000}, {"y", 5}}, true, second},
      {"monitor_from_point", {{"x", -5}, {"y", 5}}, true, nullptr},
      {"cursor_position", json::object(), true, ordered_json::parse(R"({"x": 2000.0, "y": 10.0})")},
      {"activity_name", json::object(), false, "activity_name is not available on Linux"},
      {"internal_toggle_maximize",
       {{"label", "recording_overlay"}},
       false,
       "window recording_overlay is not resizable"},
      {"internal_toggle_maximize", json::object(), true, nullptr},
      {"is_maximized", json::object(), true, true},
      {"set_size", json::object(), false, "Command set_size not found"},
  };
  expect_each("window", cases);
}

TEST_F(ShellPlugins, GlobalShortcutsReachThePageThatRegisteredThem) {
  // The application's own shortcut, registered with the service directly and not through a page
  // command.
  ASSERT_TRUE(shortcuts_->register_shortcut(*platform::keys::parse_service_shortcut("option+space"),
                                            [](auto&, auto) {}));
  shortcuts_->refuse("ctrl+f9");
  // The rows share one set of shortcuts. A page can neither register nor unregister option+space,
  // which the application holds. f8 is taken in the first row and given back near the end, after
  // which is_registered answers false.
  const CommandCase cases[] = {
      {"register", {{"shortcuts", {"ctrl+shift+k", "f8"}}, {"onEvent", "page-hotkey"}}, true, nullptr},
      {"is_registered", {{"shortcut", "ctrl+shift+k"}}, true, true},
      {"register",
       {{"shortcuts", {"option+space"}}, {"onEvent", "page-hotkey"}},
       false,
       "Shortcut 'option+space' is already registered"},
      {"register",
       {{"shortcuts", {"ctrl+f9"}}, {"onEvent", "page-hotkey"}},
       false,
       "Failed to register shortcut 'ctrl+f9': the combination is held by another application"},
      {"register", {{"shortcuts", {"ctrl+"}}, {"onEvent", "page-hotkey"}}, false, nullptr},
      {"register", {{"shortcuts", {"f7"}}, {"onEvent", "bad name!"}}, false, "invalid event name: bad name!"},
      {"unregister",
       {{"shortcuts", {"option+space"}}},
       false,
       "Shortcut 'option+space' was not registered by a page"},
      {"unregister", {{"shortcuts", {"f8"}}}, true, nullptr},
      {"is_registered", {{"shortcut", "f8"}}, true, false},
  };
  for (const auto& c : cases) {
    Answer answer = call(std::string("global-shortcut|") + c.command, c.args, "recording_overlay");
    EXPECT_EQ(answer.ok, c.ok) << c.command << " " << answer.value;
    // A refusal listed with null, as for the incomplete ctrl+, is checked only for being a
    // refusal; its text is left open.
    if (!c.value.is_null() || c.ok) {
      EXPECT_EQ(answer.value, c.value) << c.command;
    }
  }

  // Press and release each send one event, addressed to recording_overlay because that window made
  // the register call.
  ASSERT_TRUE(shortcuts_->trigger("ctrl+shift+k", platform::keys::ShortcutState::Pressed));
  ASSERT_TRUE(shortcuts_->trigger("ctrl+shift+k", platform::keys::ShortcutState::Released));
  auto events = app_->events_named("page-hotkey");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].window_label, "recording_overlay");
  EXPECT_EQ(events[0].payload["shortcut"], "ctrl+shift+k");
  EXPECT_EQ(events[0].payload["state"], "Pressed");
  EXPECT_EQ(events[1].payload["state"], "Released");

  // The application's own binding outlives the page's clean-up.
  expect("global-shortcut|unregister_all", json::object(), true, nullptr);
  // The service lists shortcuts in its own spelling: option+space was registered and alt+Space
  // comes back. ctrl+shift+k is gone with the clean-up.
  EXPECT_EQ(shortcuts_->registered(), std::vector<std::string>{"alt+Space"});
}

TEST_F(ShellPlugins, MenusPopUpOverTheWindowAndAnnounceTheChoice) {
  make_window("main");
  // Makes one menu resource and returns its id, the first element of the reply. Later calls use
  // these ids to put items into menus.
  auto create = [&](const char* kind, json options) {
    Answer made = call("menu|new", {{"kind", kind}, {"options", options}});
    EXPECT_TRUE(made.ok) << made.value;
    return made.value[0].get<uint64_t>();
  };
  const uint64_t copy = create("MenuItem", {{"id", "copy"}, {"text", "_Copy"}});
  const uint64_t wrap = create("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"onEvent", "wrap-toggled"}});
  const uint64_t line = create("Predefined", {{"item", "Separator"}});
  const uint64_t more = create("Submenu", {{"id", "more"}, {"text", "More"}});
  // Items are pairs of id and kind. As each pair starts with a number, nlohmann keeps the list as
  // an array; pairs starting with strings would turn into an object.
  const uint64_t menu = create("Menu", {{"items", {{copy, "MenuItem"}, {line, "Predefined"}}}});
  expect("menu|append", {{"rid", more}, {"kind", "Submenu"}, {"items", {{wrap, "Check"}}}}, true, nullptr);
  expect("menu|insert", {{"rid", menu}, {"kind", "Menu"}, {"items", {{more, "Submenu"}}}, {"position", 1u}},
         true, nullptr);
  expect("menu|append", {{"rid", more}, {"kind", "Submenu"}, {"items", {{more, "Submenu"}}}}, false,
         "a menu cannot hold itself");
  expect("menu|items", {{"rid", menu}, {"kind", "Menu"}}, true,
         ordered_json::array({ordered_json::array({copy, "copy", "MenuItem"}),
                              ordered_json::array({more, "more", "Submenu"}),
                              ordered_json::array({line, "menu-1", "Predefined"})}));
  expect("menu|get", {{"rid", menu}, {"kind", "Menu"}, {"id", "more"}}, true,
         ordered_json::array({more, "more", "Submenu"}));
  // copy is already in the menu. The change must still show in the popup further down, so the menu
  // cannot keep the state copy had when it was added.
  expect("menu|set_enabled", {{"rid", copy}, {"kind", "MenuItem"}, {"enabled", false}}, true, nullptr);
  expect("menu|is_enabled", {{"rid", copy}, {"kind", "MenuItem"}}, true, false);
  expect("menu|is_checked", {{"rid", copy}, {"kind", "MenuItem"}}, false,
         "only check items have a checked state");
  // The kind sent must match the resource: copy exists, but as a MenuItem.
  expect("menu|text", {{"rid", copy}, {"kind", "Check"}}, false,
         "resource id " + std::to_string(copy) + " is not a Check");
  expect("menu|set_as_app_menu", {{"rid", menu}, {"kind", "Menu"}}, false,
         "set_as_app_menu is not available on Linux: pages show menus with popup");

  // No window is named, so the menu opens over the calling window, main. onEvent is the event for
  // chosen items without one of their own.
  expect("menu|popup",
         {{"rid", menu},
          {"kind", "Menu"},
          {"at", {{"Logical", {{"x", 10}, {"y", 20}}}}},
          {"onEvent", "menu-chosen"}},
         true, nullptr);
  ASSERT_EQ(shell_->popups().size(), 1u);
  const auto& shown = shell_->popups()[0];
  EXPECT_EQ(shown.window_label, "main");
  ASSERT_TRUE(shown.at.has_value());
  EXPECT_EQ(*shown.at, (platform::shell::Position{10, 20}));
  ASSERT_EQ(shown.entries.size(), 3u);
  EXPECT_EQ(shown.entries[0].text, "_Copy");
  EXPECT_FALSE(shown.entries[0].enabled);
  EXPECT_TRUE(shown.entries[1].submenu[0].checkable);
  EXPECT_TRUE(shown.entries[2].separator);
  // Plays the user's choice. wrap has its own event, so wrap-toggled is sent and menu-chosen is
  // not; copy has none and falls back to menu-chosen. Choosing wrap also flips its check mark,
  // which is_checked reads below.
  shown.chosen("wrap");
  shown.chosen("copy");
  auto wrapped = app_->events_named("wrap-toggled");
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0].payload, ordered_json({{"id", "wrap"}}));
  EXPECT_EQ(app_->events_named("menu-chosen").size(), 1u);
  expect("menu|is_checked", {{"rid", wrap}, {"kind", "Check"}}, true, true);
  expect("menu|popup", {{"rid", menu}, {"kind", "Menu"}, {"window", "settings"}}, false,
         "window not found: settings");
  // Answers the removed item in the form that items uses: resource id, name and kind.
  expect("menu|remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 0u}}, true,
         ordered_json::array({copy, "copy", "MenuItem"}));
}

}  // namespace
}  // namespace parlen
