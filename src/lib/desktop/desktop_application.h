#pragma once
// The interactive application: single instance, the shell and its windows, the page bridge,
// the managers, the remote control, and the event loop.

#include <memory>

#include "src/cli/cli_args.h"
#include "src/lib/bridge/page_bridge.h"
#include "src/lib/desktop/desktop_app_handle.h"
#include "src/lib/desktop/desktop_platform.h"
#include "src/settings/settings_types.h"

namespace parlen {

// What the start found and changed on the user's behalf, for the main page to show once it
// listens: {"kind": ..., "detail": text}.
inline constexpr const char* kStartNoticeEvent = "start-notice";

// Runs the desktop application to its end; returns the exit status.
int run_desktop_application(const CliArgs& args, DesktopPlatform platform);

// The setup step's interactive branch: main window, theme, log levels, the coordinator, the
// core, the overlay events switch, and the first showing of the main window. Main thread.
Status setup_application(const std::shared_ptr<DesktopAppHandle>& app, const CliArgs& args);

// The managers, the signal thread and the overlay panel, in start-up order. Main thread.
// A failure of a manager or of the signal registration ends the process.
void initialize_core(const std::shared_ptr<DesktopAppHandle>& app);

// Whether the window stays hidden at start: tray shown, no --no-tray, and start hidden asked
// for by the settings or the command line.
bool starts_hidden(const AppSettings& settings, const CliArgs& args);

}  // namespace parlen
