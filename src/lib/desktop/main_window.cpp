/*
 * The window code finds the shell in the managed state and the window by its label on each call,
 * keeping no pointer between calls. show_main_window and apply_window_theme queue their work
 * through on_main_thread, while the other functions use the shell directly. A close request first
 * hides the window, then weighs the tray host, the stored settings and the command line to choose
 * between quitting, leaving the taskbar and doing nothing more.
 */
#include "src/lib/desktop/main_window.h"

#include <fmt/format.h>

#include "platform/shell/shell.h"
#include "src/cli/cli_args.h"
#include "src/lib/env_switches.h"
#include "src/portable/portable.h"
#include "src/settings/settings_store.h"
#include "src/tray/tray.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

using platform::shell::Shell;
using platform::shell::Window;

constexpr const char* kTarget = "parlen_app_lib";
constexpr const char* kThemeTarget = "parlen_app_lib::shortcut";

// The job may run after the caller has returned, so it must own what it captures:
// apply_window_theme, for one, copies the theme into its job.
void on_main_thread(AppHandle& app, std::function<void(Shell&)> job) {
  auto shell = app.try_state<Shell>();
  if (!shell) return;
  app.run_on_main_thread([shell, job = std::move(job)] { job(*shell); });
}

// A value without its own case falls to System, so the desktop's appearance decides.
platform::shell::Theme shell_theme(Theme theme) {
  switch (theme) {
    case Theme::Light:
      return platform::shell::Theme::Light;
    case Theme::Dark:
      return platform::shell::Theme::Dark;
    default:
      return platform::shell::Theme::System;
  }
}

}  // namespace

// The separator goes in front of every label but the first, so an empty list gives []. Labels are
// inserted unescaped.
std::string quoted_label_list(const std::vector<std::string>& labels) {
  std::string text = "[";
  for (size_t i = 0; i < labels.size(); ++i) text += fmt::format("{}\"{}\"", i ? ", " : "", labels[i]);
  return text + "]";
}

// Both parts of the state are needed, since a window can count as visible while it is minimized.
// No shell or no main window gives false.
bool main_window_on_screen(AppHandle& app) {
  auto shell = app.try_state<Shell>();
  Window* main = shell ? shell->window(kMainWindowLabel) : nullptr;
  if (!main) return false;
  const platform::shell::WindowState state = main->state();
  return state.visible && !state.minimized;
}

// Unlike the other functions here, this one reports a missing shell as an error, because the
// caller cannot go on as if the window existed.
Status build_main_window(AppHandle& app) {
  auto shell = app.try_state<Shell>();
  if (!shell) return make_error("no desktop shell in this run");
  platform::shell::WindowOptions options;
  options.label = std::string(kMainWindowLabel);
  options.title = "Parlen";
  options.page = std::string(main_page_path());
  options.size = {680, 570};
  // Small enough for a tiling window manager's column: the pages lay themselves out down to
  // 400 px, and a minimum above the tile would put part of the window out of sight.
  options.min_size = platform::shell::Size{400, 400};
  options.resizable = true;
  options.visible = false;
  options.quit_accelerator = true;
  // The pages' own background (--light-color-background and --dark-color-background of the
  // front-end's styles), so that a window shown before its page paints is not a white flash.
  options.background = platform::shell::WindowOptions::Background{.light = 0xF8FAFC, .dark = 0x0F172A};
  if (auto portable = portable_data_dir()) options.data_dir = (*portable / "webview").string();
  auto window = shell->create_window(options);
  if (!window) return std::move(window).take_error();
  return {};
}

void show_main_window(AppHandle& app) {
  on_main_thread(app, [](Shell& shell) {
    Window* window = shell.window(kMainWindowLabel);
    if (!window) {
      LOG_ERROR(kTarget, "Main window not found. Webview labels: {}",
                quoted_label_list(shell.window_labels()));
      return;
    }
    // A failed step is only logged and the next still runs, so a refused focus does not keep the
    // window hidden. Focus comes after show because a hidden window cannot take it, and the last
    // step undoes what handle_close_requested did to the taskbar entry.
    if (auto done = window->unminimize(); !done)
      LOG_ERROR(kTarget, "Failed to unminimize webview window: {}", done.error());
    if (auto done = window->show(); !done)
      LOG_ERROR(kTarget, "Failed to show webview window: {}", done.error());
    if (auto done = window->focus(); !done)
      LOG_ERROR(kTarget, "Failed to focus webview window: {}", done.error());
    if (auto done = window->set_skip_taskbar(false); !done)
      LOG_ERROR(kTarget, "Failed to set activation policy to Regular: {}", done.error());
  });
}

void apply_window_theme(AppHandle& app, Theme theme) {
  on_main_thread(app, [theme](Shell& shell) {
    Window* window = shell.window(kMainWindowLabel);
    if (!window) return;
    if (auto applied = window->set_theme(shell_theme(theme)); !applied)
      LOG_WARN(kThemeTarget, "Failed to apply window theme: {}", applied.error());
  });
}

void handle_close_requested(AppHandle& app, std::string_view window_label) {
  auto shell = app.try_state<Shell>();
  if (!shell) return;
  Window* window = shell->window(window_label);
  if (!window) return;
  (void)window->hide();
  // Only the main window can end the application this way; with no tray host, closing another
  // window just hides it.
  if (window_label == kMainWindowLabel) {
    if (auto host = find_tray_host(app); !host) {
      LOG_INFO(kTarget, "Main window closed with no tray host to bring it back ({}): quitting", host.error());
      request_quit(app, "closing the main window");
      return;
    }
  }
  const AppSettings settings = load_stored_settings(app);
  auto cli = app.try_state<CliArgs>();
  // The settings are loaded at each close, so a tray icon switched on or off since the start
  // counts. --no-tray overrides the setting, and absent CliArgs count as the flag not given.
  if (settings.show_tray_icon && !(cli && cli->no_tray)) {
    if (Window* main = shell->window(kMainWindowLabel)) {
      if (auto done = main->set_skip_taskbar(true); !done)
        LOG_ERROR(kTarget, "Failed to set activation policy: {}", done.error());
    }
  }
}

// The call is not queued for the main thread, so Shell::quit has to accept whichever thread the
// request comes from.
void request_quit(AppHandle& app, std::string_view from) {
  auto shell = app.try_state<Shell>();
  if (!shell) return;
  LOG_INFO(kTarget, "Quit requested by {}", from);
  shell->quit(0);
}

void handle_theme_changed(std::string_view window_label, bool dark) {
  if (window_label != kMainWindowLabel) return;
  LOG_INFO(kTarget, "Theme changed to: {}", dark ? "Dark" : "Light");
}

}  // namespace parlen
