/*
 * Translates a TrayMenuContent into menu entries, a tooltip and an icon path without touching the
 * platform or shared state. build_tray_menu picks one of two layouts by `busy`, then removes the
 * update entry or inserts the warning, and last extends the tooltip. The ids given here are the
 * strings handle_tray_menu_event compares, so a renamed id must change in both places.
 */
#include "src/tray/tray_menu.h"

#include <fmt/format.h>

#include "src/tray_i18n/tray_labels.h"

namespace parlen {

namespace {

using platform::tray::MenuEntry;

MenuEntry item(std::string id, std::string text, bool enabled = true, std::string accelerator = {}) {
  MenuEntry entry;
  entry.id = std::move(id);
  entry.text = std::move(text);
  entry.enabled = enabled;
  entry.accelerator = std::move(accelerator);
  return entry;
}

MenuEntry separator() {
  MenuEntry entry;
  entry.kind = MenuEntry::Kind::Separator;
  return entry;
}

}  // namespace

TrayMenu build_tray_menu(const TrayMenuContent& content, bool updates_unavailable) {
  const TrayLabels labels = tray_labels_for(content.app_language);
  const MenuEntry version = item("version", std::string(kTrayTooltip), false);
  const MenuEntry copy = item("copy_last_transcript", labels.copy_last_transcript);
  // No key texts beside Settings and Quit: a tray menu binds no keys, so they would do nothing
  // there (the main window answers Ctrl+Q itself).
  const MenuEntry settings = item("settings", labels.settings);
  const MenuEntry updates = item("check_updates", labels.check_updates, content.update_checks_enabled);
  const MenuEntry quit = item("quit", labels.quit);

  TrayMenu menu;
  auto& entries = menu.entries;
  // While busy the menu offers Cancel and leaves out the model entries, so no model can be
  // switched or unloaded from it.
  if (content.busy) {
    entries = {version,     separator(), item("cancel", labels.cancel),
               separator(), copy,        separator(),
               settings,    updates,     separator(),
               quit};
  } else {
    MenuEntry models;
    models.kind = MenuEntry::Kind::Submenu;
    models.id = "model_submenu";
    models.text = labels.model;
    for (const auto& [id, name] : content.models) {
      // The submenu carries the selected model's name; if that model is not among the downloaded
      // ones, the translated "Model" label stays.
      if (id == content.selected_model) models.text = name;
      MenuEntry choice = item("model_select:" + id, name);
      choice.kind = MenuEntry::Kind::Check;
      choice.checked = id == content.selected_model;
      models.children.push_back(std::move(choice));
    }
    entries = {version,     separator(), copy,
               separator(), models,      item("unload_model", labels.unload_model, content.model_loaded),
               separator(), settings,    updates,
               separator(), quit};
  }
  // The update entry sits beside Settings within one group, so removing it leaves no doubled
  // separator.
  if (updates_unavailable)
    std::erase_if(entries, [](const MenuEntry& entry) { return entry.id == "check_updates"; });

  menu.tooltip = std::string(kTrayTooltip);
  if (content.secure_input_warning) {
    std::string warning = labels.secure_input_warning;
    if (warning.empty()) warning = tray_labels_for("en").secure_input_warning;
    // Both layouts begin with the version and a separator, so index 2 is the first place below
    // them: version, separator, warning, separator, then the rest.
    entries.insert(entries.begin() + 2, item("secure_input_warning", warning));
    entries.insert(entries.begin() + 3, separator());
    menu.tooltip = fmt::format("{} — {}", kTrayTooltip, warning);
  }
  // The tooltip is also the item's description for a screen reader: it says that Parlen listens.
  if (content.recording) menu.tooltip = fmt::format("{} — {}", menu.tooltip, labels.recording);
  if (!content.untold_failure.empty())
    menu.tooltip = fmt::format("{} — {}", menu.tooltip, content.untold_failure);
  return menu;
}

// The flag counts only for Idle: Idle with true gives "resources/tray_idle_warning.png", Recording
// with true still gives "resources/tray_recording.png".
std::string tray_icon_path(TrayIconState state, bool secure_input_warning) {
  std::string name;
  switch (state) {
    case TrayIconState::Recording:
      name = "tray_recording";
      break;
    case TrayIconState::Transcribing:
      name = "tray_transcribing";
      break;
    case TrayIconState::Idle:
      name = secure_input_warning ? "tray_idle_warning" : "tray_idle";
      break;
  }
  return "resources/" + name + ".png";
}

}  // namespace parlen
