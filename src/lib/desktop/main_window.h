#pragma once
// The main window: built hidden at start, never destroyed (a close request hides it),
// brought back by show_main_window, and themed from the settings.
//
// The functions reach the windows through the shell registered in the managed state and
// carry their window work to the main thread; they do nothing when no shell is registered.
// On Linux the "accessory" activation policy (no Dock icon) is the main window kept out of
// the taskbar.

#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

// Main thread. Builds the hidden main window (the web-view data in "webview" of the portable
// data folder in portable mode).
Status build_main_window(AppHandle& app);

// Main thread: whether the main window is on screen (shown and not minimized), where its
// toasts reach the user.
bool main_window_on_screen(AppHandle& app);

// Restores, shows and focuses the main window and puts it back in the taskbar. Any thread.
void show_main_window(AppHandle& app);

// System follows the desktop's appearance; light and dark force one. Any thread.
void apply_window_theme(AppHandle& app, Theme theme);

// Main thread: a close request hides the window, and takes it out of the taskbar when a
// tray icon can bring it back. With no tray host on the desktop nothing could bring the main
// window back, so closing it quits, as Linux applications without a tray do.
void handle_close_requested(AppHandle& app, std::string_view window_label);
// Ends the event loop with status 0, as the tray's Quit does; `from` names what asked, for
// the log. Any thread.
void request_quit(AppHandle& app, std::string_view from);
// Main thread: the window's appearance changed.
void handle_theme_changed(std::string_view window_label, bool dark);

// ["a", "b"]: the labels as the "Main window not found" message lists them.
std::string quoted_label_list(const std::vector<std::string>& labels);

}  // namespace parlen
