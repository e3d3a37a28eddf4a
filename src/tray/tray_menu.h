#pragma once
// What the tray shows for a state, as data: the icon file and the menu with its tooltip.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tray/tray.h"
#include "src/app/app_version.h"
#include "src/tray/tray.h"

namespace parlen {

// "Parlen v" and the project version (project() in the top-level CMakeLists.txt), joined when
// compiled, so the label follows a version bump.
inline constexpr auto kTrayTooltipText = [] {
  constexpr std::string_view lead = "Parlen v";
  std::array<char, lead.size() + kAppVersion.size()> text{};
  std::copy(lead.begin(), lead.end(), text.begin());
  std::copy(kAppVersion.begin(), kAppVersion.end(), text.begin() + lead.size());
  return text;
}();
inline constexpr std::string_view kTrayTooltip(kTrayTooltipText.data(), kTrayTooltipText.size());

// The part of the desired tray content the menu is built from.
struct TrayMenuContent {
  bool busy = false;
  bool recording = false;
  bool secure_input_warning = false;
  std::string untold_failure;  // the title of a failure no notification told; empty: none
  bool model_loaded = false;
  bool update_checks_enabled = true;
  std::string selected_model;
  std::string app_language;
  std::vector<std::pair<std::string, std::string>> models;  // (id, display name) of downloaded models
  bool operator==(const TrayMenuContent&) const = default;
};

struct TrayMenu {
  std::vector<platform::tray::MenuEntry> entries;
  std::string tooltip;
};

// The menu in the order the user reads it; check_updates is left out when there is nothing to
// check: while the environment locks update checks, and in a build with no update endpoint.
TrayMenu build_tray_menu(const TrayMenuContent& content, bool updates_unavailable);

// The resource path of the icon: the warning image only while idle. One image for every panel:
// which colour the panel has is not ours to know, so each glyph carries a dark outline that
// reads on light, dark and coloured panels alike.
std::string tray_icon_path(TrayIconState state, bool secure_input_warning);

}  // namespace parlen
