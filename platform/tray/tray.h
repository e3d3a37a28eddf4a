#pragma once
// The tray icon (status item): an image, a menu of entries by id, a tooltip, visibility.
// platform/linux shows it through AppIndicator (StatusNotifierItem); a desktop without a
// tray host simply shows nothing. platform/fake records what it was given.
//
// Threads: main thread only, menu events included; find_host from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parlen::platform::tray {

struct MenuEntry {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // shown beside the text, such as "Ctrl+Q"
  std::vector<MenuEntry> children;
  bool operator==(const MenuEntry&) const = default;
};

// A decoded icon file.
struct TrayImage {
  std::string path;
  bool operator==(const TrayImage&) const = default;
};

using MenuHandler = std::function<void(std::string_view entry_id)>;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_image(const TrayImage& image) = 0;
  virtual Status set_menu(const std::vector<MenuEntry>& entries) = 0;
  virtual Status set_tooltip(std::string_view text) = 0;
  virtual Status set_visible(bool visible) = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Reads and decodes an image file; fails naming the file.
  virtual Result<TrayImage> decode_image(const std::string& path) = 0;
  virtual Result<std::unique_ptr<TrayIcon>> create_icon(const TrayImage& image, std::string_view tooltip,
                                                        MenuHandler on_menu) = 0;
  // Whether the desktop has a tray host that would show an icon; the error says what was
  // looked for and not found. Unlike the rest, any thread may ask.
  virtual Status find_host() = 0;
};

}  // namespace parlen::platform::tray
