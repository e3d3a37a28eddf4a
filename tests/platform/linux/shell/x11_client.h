#pragma once
// A plain X11 client for desktop tests: finds windows by title, asks them to close, reads
// which window has the keyboard focus, and owns a window of its own that can take it.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlen::testing {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

class X11Client {
 public:
  explicit X11Client(const std::string& display);
  ~X11Client();
  bool connected() const { return display_ != nullptr; }

  // The first window whose title is exactly `title`.
  std::optional<Window> find_window(const std::string& title);
  bool is_viewable(Window window);
  // WM_CLASS: the instance name and the class name.
  std::optional<std::pair<std::string, std::string>> wm_class(Window window);
  // The widths of the images in _NET_WM_ICON, the icons a window manager and a task bar show.
  std::vector<int> icon_widths(Window window);
  // The WM_HINTS input flag: whether a window manager may give the window the keyboard focus.
  bool accepts_input(Window window);
  // What a window manager sends for the close button.
  void request_close(Window window);
  // A mapped window of this client, given the keyboard focus.
  Window create_focused_window(const std::string& title);
  Window focused_window();
  // Gives the keyboard focus to a window, as a click on it would under a window manager.
  void focus(Window window);
  // Where a window is on the screen (root coordinates) and its size.
  std::optional<ScreenRect> geometry(Window window);
  // The bounding box of a window's bounding shape, relative to the window; nothing when the
  // window is not shaped (it is its whole rectangle).
  std::optional<ScreenRect> shape_extents(Window window);
  // Moves the pointer to a point of the screen.
  void warp_pointer(int x, int y);
  // A plain window of one colour (0xRRGGBB) lowered below every other, so that what lies above
  // it shows its outline in screenshots.
  Window create_backdrop(const ScreenRect& area, unsigned long rgb);
  // The colour (0xRRGGBB) a window shows at a point of its own, as the screen has it.
  std::optional<unsigned long> pixel(Window window, int x, int y);
  // The windows a window manager lists in the root's _NET_ACTIVE_WINDOW and, bottom to top,
  // _NET_CLIENT_LIST_STACKING (none and empty without a window manager).
  std::optional<Window> active_window();
  std::vector<Window> stacking();
  // The text of the CLIPBOARD selection as UTF-8, or nothing when no owner answers within 5 s.
  std::optional<std::string> clipboard_text();

 private:
  std::optional<Window> search(Window parent, const std::string& title);
  std::vector<Window> root_windows(const char* property);
  Display* display_ = nullptr;
};

}  // namespace parlen::testing
