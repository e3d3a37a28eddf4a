#pragma once
// The application entry: prepares environment, portable mode and logging, then hands over
// to the headless commands or to the desktop application, and ends the process.

#include <memory>

#include "src/app/app_handle.h"
#include "src/cli/cli_args.h"
#include "src/lib/desktop/desktop_platform.h"

namespace parlen {

// Never returns. Called once, on the main thread, with the parsed command line.
[[noreturn]] void run_application(CliArgs args, DesktopPlatform desktop);

// Where the application proper begins, after environment, portable mode and logging are
// set up; each returns the process's exit status. The desktop branch makes its own handle:
// a second start hands its flags to the running instance before any settings are read.
int run_headless_application(const std::shared_ptr<AppHandle>& app, const CliArgs& args);

// Registers the command line and configures the settings store of a new handle.
void prepare_app_state(AppHandle& app, const CliArgs& args);
// The start-up settings of the desktop branch: file log level, debug forwarding and the API
// keys made known to the log as secrets.
void apply_start_up_settings(AppHandle& app, const CliArgs& args);

}  // namespace parlen
