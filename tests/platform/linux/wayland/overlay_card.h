#pragma once
// The card the overlay page draws, as a screenshot of a 1280x800 output shows it over a
// compositor's empty dark background.

#include <filesystem>

namespace parlen::testing {

struct OverlayCard {
  int width = 0;   // the widest run of the card's light surface across the panel's rows
  int accent = 0;  // pixels of the accent colour (the status dot, level bars, spinner)
};

// The card in the PNG `shot`: the overlay panel (256 by 50, centred) lies 15 points above the
// bottom of the output, or 46 below its top. Nothing when the file is no image.
OverlayCard overlay_card(const std::filesystem::path& shot, bool at_top);

}  // namespace parlen::testing
