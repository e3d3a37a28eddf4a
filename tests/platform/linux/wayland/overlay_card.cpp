/*
 * Measures the card in one pass over a fixed window of the screenshot, pixel by pixel.
 */
#include "tests/platform/linux/wayland/overlay_card.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace parlen::testing {

OverlayCard overlay_card(const std::filesystem::path& shot, bool at_top) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
  if (!image) return {};
  const int stride = gdk_pixbuf_get_rowstride(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  // At the bottom this gives rows 735 to 784; the columns are 512 to 767 either way.
  const int top = at_top ? 46 : 800 - 15 - 50;
  OverlayCard card;
  for (int y = top; y < top + 50; ++y) {
    // Starts again on each row and after any darker pixel, so the width is one unbroken stretch,
    // not a sum.
    int run = 0;
    for (int x = 640 - 128; x < 640 + 128; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const bool light = p[0] >= 225 && p[1] >= 225 && p[2] >= 225;
      run = light ? run + 1 : 0;
      card.width = std::max(card.width, run);
      // The accent, #6366f1 and the shades of it the page draws.
      if (p[0] >= 70 && p[0] <= 130 && p[1] >= 70 && p[1] <= 130 && p[2] >= 200) ++card.accent;
    }
  }
  // The pixels belong to the image, so it is released only after the scan.
  g_object_unref(image);
  return card;
}

}  // namespace parlen::testing
