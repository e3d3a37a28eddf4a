// The desktop branch of the application until the desktop shell is part of the build: it
// says so and ends the process with status 1. The headless branch is in headless_setup.cpp.

#include <cstdio>

#include "src/lib/run_application.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib";
}  // namespace

int run_desktop_application(const std::shared_ptr<AppHandle>&, const CliArgs&) {
  LOG_DEBUG(kTarget, "The desktop shell is not in this build yet");
  std::fputs(
      "error: the desktop application (tray, main window, overlay) is not in this build "
      "yet; run `parlen --help` for the command line\n",
      stderr);
  return 1;
}

}  // namespace parlen
