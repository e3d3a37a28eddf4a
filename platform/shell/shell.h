#pragma once
// The desktop shell: the event loop that owns the main thread, windows that show the
// application's web pages, the bridge between those pages and the native side, and the
// monitors the windows are placed on. platform/linux implements it over GTK 3 and
// WebKitGTK; platform/fake records what the application asks of it.
//
// Threads: run_on_main_thread and quit may be called from any thread; every other method,
// and every callback, runs on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace parlen::platform::shell {

// The scheme the embedded pages are served under; pages of any other origin are remote.
inline constexpr std::string_view kAppScheme = "parlen";
inline constexpr std::string_view kAppOrigin = "parlen://localhost";

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

// One monitor in device pixels, with its work area (the part panels leave free) and scale.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  int work_y = 0, work_height = 0;
  double scale = 1;
  bool primary = false;
  std::string name;  // the connector's name, such as "HDMI-1"; may be empty
  int work_x = 0, work_width = 0;
};

enum class Theme { System, Light, Dark };

// What a window looks like right now. Positions and sizes are device pixels; the outer
// rectangle includes the window manager's frame.
struct WindowState {
  std::string title;
  Position inner_position, outer_position;
  Size inner_size, outer_size;
  double scale_factor = 1;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  bool dark = false;
};

// One entry of a native pop-up menu: an item, a check item, a separator or a submenu.
struct MenuEntry {
  std::string id;
  std::string text;  // "_" marks the mnemonic, as GTK reads it
  bool enabled = true;
  bool separator = false;
  bool checkable = false;
  bool checked = false;
  std::vector<MenuEntry> submenu;
};

enum class DialogKind { Info, Warning, Error };

// A yes/no question in a native dialog, modal to its parent window when that one exists.
struct AskOptions {
  std::string parent_label;
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
};

struct WindowOptions {
  std::string label;
  std::string title;
  std::string page;  // path of the embedded page, such as "/" or "/src/overlay/index.html"
  Size size;         // logical points
  std::optional<Size> min_size;
  std::optional<Position> position;  // logical points; none: the window system decides
  bool resizable = true;
  bool visible = false;
  bool decorations = true;
  bool focusable = true;     // false: the window never takes the keyboard focus
  bool transparent = false;  // window and page background see-through
  // The page's own background (0xRRGGBB) in the light and the dark theme, painted from the
  // moment the window shows until the page paints itself; none: the web view's white.
  struct Background {
    uint32_t light = 0xFFFFFF;
    uint32_t dark = 0xFFFFFF;
  };
  std::optional<Background> background;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool quit_accelerator = false;  // Ctrl+Q in the window asks the application to quit
  std::string data_dir;           // web storage folder; empty: the shell's default
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  virtual Status unminimize() = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Status set_size(Size size) = 0;
  virtual Result<Size> inner_size() const = 0;
  virtual Status set_position(Position position) = 0;
  virtual Status set_theme(Theme theme) = 0;
  // Kept out of the taskbar: the application's stand-in for running without a Dock icon.
  virtual Status set_skip_taskbar(bool skip) = 0;
  // The effective appearance: true when the window is drawn dark.
  virtual Result<bool> is_dark() const = 0;
  virtual WindowState state() const = 0;
  // Maximizes a window that is not maximized and restores one that is; resizable windows only.
  virtual Status toggle_maximize() = 0;
  // Runs a script in the window's page. Scripts run in the order they were given.
  virtual void evaluate_script(std::string script) = 0;
};

// A message a page sent through the bridge, with the address of the page that sent it.
struct PageMessage {
  std::string window_label;
  std::string page_uri;
  std::string body;
};

struct AssetResponse {
  std::string bytes;
  std::string mime_type;
};
// Serves the application's pages: request path in, bytes out, or nothing when unknown.
using AssetSource = std::function<std::optional<AssetResponse>(std::string_view path)>;

struct ShellCallbacks {
  std::function<void(const PageMessage&)> page_message;
  // A close was requested; the window stays open (the handler hides it).
  std::function<void(std::string_view window_label)> close_requested;
  // A page finished replacing the window's previous document (first load or reload).
  std::function<void(std::string_view window_label)> page_loaded;
  // The window's effective appearance changed.
  std::function<void(std::string_view window_label, bool dark)> theme_changed;
  // The user asked to quit from the window (its quit accelerator).
  std::function<void(std::string_view window_label)> quit_requested;
  // The window took the keyboard focus: the user is looking at it.
  std::function<void(std::string_view window_label)> focused;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Before the first window is made.
  virtual void set_asset_source(AssetSource source) = 0;
  virtual void set_callbacks(ShellCallbacks callbacks) = 0;
  // The application's icon for every window, by name from an icon-theme folder of ours
  // (<dir>/hicolor/<size>/apps/<name>.png), so the window system can pick each size it shows.
  virtual void set_application_icon(const std::string& icon_theme_dir, const std::string& name) = 0;
  virtual Result<Window*> create_window(const WindowOptions& options) = 0;
  // The window with this label, or null.
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // In the order the window system lists them.
  virtual std::vector<Monitor> monitors() const = 0;
  // The mouse pointer in device pixels, or none when it cannot be read.
  virtual std::optional<Position> cursor_position() const = 0;
  // Pops up a menu over the window, at `at` (logical points inside the window) or at the
  // pointer; `chosen` is called once with the chosen entry's id, or not at all when the menu
  // closes without a choice. Fails when there is no such window.
  virtual Status popup_menu(std::string_view window_label, std::vector<MenuEntry> entries,
                            std::optional<Position> at,
                            std::function<void(const std::string& id)> chosen) = 0;
  // Runs the job on the main thread, after every job queued before it; returns at once. False
  // once the event loop has ended: the job is dropped and will never run.
  virtual bool run_on_main_thread(std::function<void()> job) = 0;
  // Shows the question and returns at once; `answer` is called once, on the main thread, with
  // whether the user said yes (closing the dialog is a no).
  virtual void ask(const AskOptions& options, std::function<void(bool yes)> answer) = 0;
  // Shows the message with a single button and returns once the user has closed it, whether
  // or not the event loop runs: for a failure that ends the program before its windows work.
  virtual void tell(const AskOptions& options) = 0;
  // Puts text on the clipboard; it stays available while the event loop runs.
  virtual Status set_clipboard_text(std::string_view text) = 0;
  // Runs the event loop until quit; returns the exit code given to quit.
  virtual int run() = 0;
  virtual void quit(int exit_code) = 0;
};

}  // namespace parlen::platform::shell
