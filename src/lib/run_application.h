#pragma once
// The application entry: prepares environment, portable mode and logging, then hands over
// to the headless commands or to the desktop application, and ends the process.

#include <memory>

#include "src/app/app_handle.h"
#include "src/cli/cli_args.h"

namespace parlen {

// Never returns. Called once, on the main thread, with the parsed command line.
[[noreturn]] void run_application(CliArgs args);

// Where the application proper begins, after environment, portable mode and logging are
// set up; each returns the process's exit status. The headless commands and the desktop
// shell (service registration, setup step, event loop) plug in here.
int run_headless_application(const std::shared_ptr<AppHandle>& app, const CliArgs& args);
int run_desktop_application(const std::shared_ptr<AppHandle>& app, const CliArgs& args);

}  // namespace parlen
