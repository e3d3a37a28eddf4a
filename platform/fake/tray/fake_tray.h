/*
 * Connects test and tray through one shared record: the host and its icons fill it in, and the
 * test sets host_present to steer find_host().
 */
#pragma once
// A tray that records what it is given; image files are "decoded" when they exist.

#include <filesystem>

#include "platform/tray/tray.h"

namespace parlen::platform::tray {

struct FakeTrayRecord {
  TrayImage image;
  std::vector<MenuEntry> menu;
  std::string tooltip;
  bool visible = true;
  // Counts set_image() calls only; the image given at creation leaves it at 0.
  int image_sets = 0;
  int menu_sets = 0;
  MenuHandler on_menu;
  // Read by find_host() alone: create_icon() succeeds even when this is false.
  bool host_present = true;
};

class FakeTrayHost : public TrayHost {
 public:
  explicit FakeTrayHost(std::shared_ptr<FakeTrayRecord> record) : record_(std::move(record)) {}
  Result<TrayImage> decode_image(const std::string& path) override {
    // Only existence is checked and the content is never read, so any existing path passes.
    if (!std::filesystem::exists(path)) return make_error("No such file: " + path);
    return TrayImage{path};
  }
  Result<std::unique_ptr<TrayIcon>> create_icon(const TrayImage& image, std::string_view tooltip,
                                                MenuHandler on_menu) override;
  Status find_host() override {
    if (record_->host_present) return {};
    return make_error("no tray host in this test");
  }

 private:
  std::shared_ptr<FakeTrayRecord> record_;
};

}  // namespace parlen::platform::tray
