/*
 * Checks the tray menu as plain data, without a desktop: build_tray_menu gets the content and a
 * locked flag and returns entries and a tooltip, which the helpers reduce to ids or look up by id.
 * The tests cover which entries appear in which state, their texts in the interface language, the
 * marks in the model submenu and the icon for each state. The expected version label is read from
 * the build file, so a version bump needs no change here.
 */
#include "src/tray/tray_menu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace parlen {
namespace {

// "Parlen v" and the version the top-level CMakeLists.txt gives its project.
std::string label_of_the_project_version() {
  // If the file cannot be opened the text stays empty, the pattern finds nothing and the result is
  // "", which the caller turns into a failed assertion.
  std::ifstream in(std::filesystem::path(PARLEN_TEST_DATA_DIR) / "../../CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  // Needs a name of its own: the match holds iterators into this string, so it must live until
  // match[1] has been read.
  const std::string whole = text.str();
  if (!std::regex_search(whole, match, std::regex(R"(project\(parlen VERSION ([0-9.]+))"))) return "";
  return "Parlen v" + match[1].str();
}

using platform::tray::MenuEntry;

// "—" for a separator, the id otherwise.
std::vector<std::string> layout(const TrayMenu& menu) {
  // Top level only; the models inside the submenu do not show up in a layout.
  std::vector<std::string> ids;
  for (const auto& entry : menu.entries)
    ids.push_back(entry.kind == MenuEntry::Kind::Separator ? "—" : entry.id);
  return ids;
}

// The reference points into the given menu and ends with it. For an id that is not there an empty
// entry comes back, so a missing entry fails on its text instead of crashing the test. Children
// are not searched.
const MenuEntry& entry(const TrayMenu& menu, const std::string& id) {
  for (const auto& e : menu.entries)
    if (e.id == id) return e;
  static const MenuEntry none;
  return none;
}

struct LayoutCase {
  bool busy;
  bool warning;
  bool locked;
  std::vector<std::string> ids;
};

// Each flag has its own effect: busy replaces the two model entries with "cancel", the warning
// adds a block right below the version, and locked drops "check_updates". Separators are part of
// the expectation, so a block that vanishes must take its separator along.
TEST(TrayMenu, EntriesFollowTheState) {
  const LayoutCase cases[] = {
      {false,
       false,
       false,
       {"version", "—", "copy_last_transcript", "—", "model_submenu", "unload_model", "—", "settings",
        "check_updates", "—", "quit"}},
      {true,
       false,
       false,
       {"version", "—", "cancel", "—", "copy_last_transcript", "—", "settings", "check_updates", "—",
        "quit"}},
      {true,
       false,
       true,
       {"version", "—", "cancel", "—", "copy_last_transcript", "—", "settings", "—", "quit"}},
      {false,
       true,
       false,
       {"version", "—", "secure_input_warning", "—", "copy_last_transcript", "—", "model_submenu",
        "unload_model", "—", "settings", "check_updates", "—", "quit"}},
      {true,
       true,
       true,
       {"version", "—", "secure_input_warning", "—", "cancel", "—", "copy_last_transcript", "—", "settings",
        "—", "quit"}},
  };
  for (const auto& c : cases) {
    TrayMenuContent content;
    content.busy = c.busy;
    content.secure_input_warning = c.warning;
    // The three flags print as digits, so a failure showing 101 names the row that is busy and
    // locked without a warning.
    EXPECT_EQ(layout(build_tray_menu(content, c.locked)), c.ids) << c.busy << c.warning << c.locked;
  }
}

TEST(TrayMenu, TextsStatesAndTooltip) {
  TrayMenuContent content;
  content.app_language = "de";
  // Turning update checks off greys the entry but keeps it in the menu, unlike the locked flag,
  // which removes it.
  content.update_checks_enabled = false;
  const TrayMenu menu = build_tray_menu(content, false);
  // The label follows the project version; at this version it reads as the interface names it.
  const std::string label = label_of_the_project_version();
  ASSERT_FALSE(label.empty()) << "no project version in CMakeLists.txt";
  EXPECT_EQ(entry(menu, "version").text, label);
  EXPECT_FALSE(entry(menu, "version").enabled);
  EXPECT_EQ(entry(menu, "settings").text, "Einstellungen...");
  // A tray menu binds no keys: no entry shows keys that would do nothing there.
  for (const auto& e : menu.entries) EXPECT_EQ(e.accelerator, "") << e.id;
  EXPECT_FALSE(entry(menu, "check_updates").enabled);
  EXPECT_FALSE(entry(menu, "unload_model").enabled);
  // No model is selected yet, so the submenu carries the generic word in the interface language.
  EXPECT_EQ(entry(menu, "model_submenu").text, "Modell");
  EXPECT_EQ(menu.tooltip, label);

  content.app_language = "en";
  content.secure_input_warning = true;
  EXPECT_EQ(build_tray_menu(content, false).tooltip, label + " — ⚠ Shortcuts blocked by Secure Input");

  // While a dictation records, the tooltip (the item's description too) says so in the language.
  content.secure_input_warning = false;
  // The warning is cleared first, so these checks see the recording suffix alone.
  content.busy = content.recording = true;
  EXPECT_EQ(build_tray_menu(content, false).tooltip, label + " — Recording");
  content.app_language = "de";
  EXPECT_EQ(build_tray_menu(content, false).tooltip, label + " — Aufnahme läuft");
}

TEST(TrayMenu, TheModelSubmenuMarksTheSelectedModel) {
  TrayMenuContent content;
  // Listed against alphabetical order on purpose: the submenu has to keep the order it is given.
  content.models = {{"z", "Zeta"}, {"a", "alpha"}};
  content.selected_model = "a";
  content.model_loaded = true;
  TrayMenu menu = build_tray_menu(content, false);
  // Refers into menu and must not be used once menu is assigned again; the checks after that look
  // the entry up anew.
  const MenuEntry& models = entry(menu, "model_submenu");
  EXPECT_EQ(models.text, "alpha");
  ASSERT_EQ(models.children.size(), 2u);
  EXPECT_EQ(models.children[0].id, "model_select:z");
  EXPECT_FALSE(models.children[0].checked);
  EXPECT_TRUE(models.children[1].checked);
  EXPECT_TRUE(entry(menu, "unload_model").enabled);

  // An id that is not among the models gives the generic label and leaves every child unchecked.
  content.selected_model = "not-downloaded";
  menu = build_tray_menu(content, false);
  EXPECT_EQ(entry(menu, "model_submenu").text, "Model");
  for (const auto& child : entry(menu, "model_submenu").children) EXPECT_FALSE(child.checked);
}

// The warning variant exists for the idle icon; while recording, the recording icon wins even with
// the warning set.
TEST(TrayIcon, ImagesFollowStateAndWarning) {
  EXPECT_EQ(tray_icon_path(TrayIconState::Idle, false), "resources/tray_idle.png");
  EXPECT_EQ(tray_icon_path(TrayIconState::Idle, true), "resources/tray_idle_warning.png");
  EXPECT_EQ(tray_icon_path(TrayIconState::Recording, true), "resources/tray_recording.png");
  EXPECT_EQ(tray_icon_path(TrayIconState::Transcribing, false), "resources/tray_transcribing.png");
}

}  // namespace
}  // namespace parlen
