// The images the desktop shows for us: the tray icons must read on whatever panel they land on
// (light, dark or coloured; the panel's colour is not ours to know), and the application icon
// exists at each size a desktop asks for.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kResources = PARLEN_RESOURCES_DIR;

struct Image {
  GdkPixbuf* pixbuf = nullptr;
  explicit Image(const fs::path& path) { pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr); }
  ~Image() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
};

// The share of the image's visible pixels that stand out from a panel of grey `panel` (0–255)
// once drawn over it.
double share_standing_out(const Image& image, double panel) {
  const int width = gdk_pixbuf_get_width(image.pixbuf), height = gdk_pixbuf_get_height(image.pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(image.pixbuf),
            channels = gdk_pixbuf_get_n_channels(image.pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(image.pixbuf);
  int visible = 0, standing_out = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const double alpha = channels == 4 ? p[3] / 255.0 : 1.0;
      if (alpha < 0.5) continue;
      ++visible;
      // Distance in RGB from the panel: a third of the way from black to white, or a strong hue.
      double distance = 0;
      for (int c = 0; c < 3; ++c) distance += std::pow(alpha * p[c] + (1 - alpha) * panel - panel, 2);
      if (std::sqrt(distance) > 150) ++standing_out;
    }
  }
  return visible ? double(standing_out) / visible : 0.0;
}

TEST(ResourceImages, EveryTrayIconReadsOnLightAndDarkPanels) {
  for (const char* name : {"tray_idle", "tray_idle_warning", "tray_recording", "tray_transcribing"}) {
    Image image(kResources / (std::string(name) + ".png"));
    ASSERT_NE(image.pixbuf, nullptr) << name;
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(image.pixbuf)) << name;
    for (double panel : {255.0, 240.0, 32.0, 0.0}) {
      // A glyph needs its outline at least to be seen: a sixth of its pixels standing out.
      EXPECT_GT(share_standing_out(image, panel), 1.0 / 6) << name << " on a panel of grey " << panel;
    }
  }
}

TEST(ResourceImages, TheApplicationIconExistsAtEverySizeADesktopAsksFor) {
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    Image image(kResources / "icons/hicolor" / dir / "apps/parlen.png");
    ASSERT_NE(image.pixbuf, nullptr) << dir;
    EXPECT_EQ(gdk_pixbuf_get_width(image.pixbuf), size);
    EXPECT_EQ(gdk_pixbuf_get_height(image.pixbuf), size);
  }
}

}  // namespace
