/*
 * The host and its icons write into one shared record, which the test reads. Creating an icon
 * stores the image, tooltip and menu handler there; later calls on the icon overwrite them, so a
 * second icon from the same host replaces the first one's values.
 */
#include "platform/fake/tray/fake_tray.h"

namespace parlen::platform::tray {

namespace {

class FakeTrayIcon : public TrayIcon {
 public:
  explicit FakeTrayIcon(std::shared_ptr<FakeTrayRecord> record) : record_(std::move(record)) {}
  Status set_image(const TrayImage& image) override {
    record_->image = image;
    ++record_->image_sets;
    return {};
  }
  Status set_menu(const std::vector<MenuEntry>& entries) override {
    record_->menu = entries;
    ++record_->menu_sets;
    return {};
  }
  Status set_tooltip(std::string_view text) override {
    record_->tooltip = text;
    return {};
  }
  Status set_visible(bool visible) override {
    record_->visible = visible;
    return {};
  }

 private:
  // Shared ownership keeps the record readable after the icon is gone.
  std::shared_ptr<FakeTrayRecord> record_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> FakeTrayHost::create_icon(const TrayImage& image, std::string_view tooltip,
                                                            MenuHandler on_menu) {
  record_->image = image;
  record_->tooltip = tooltip;
  // Kept so that a menu choice can be simulated by calling it.
  record_->on_menu = std::move(on_menu);
  return std::unique_ptr<TrayIcon>(std::make_unique<FakeTrayIcon>(record_));
}

}  // namespace parlen::platform::tray
