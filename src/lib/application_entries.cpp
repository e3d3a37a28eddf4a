// The two branches of the application until the headless commands and the desktop shell
// are part of the build: each says so and ends the process with status 1.

#include <cstdio>

#include "src/lib/run_application.h"
#include "src/utils/log.h"

namespace parlen {

namespace {
constexpr const char* kTarget = "parlen_app_lib";
}  // namespace

int run_headless_application(const std::shared_ptr<AppHandle>&, const CliArgs&) {
  LOG_DEBUG(kTarget, "The headless commands are not in this build yet");
  std::fputs("error: the headless commands (--transcribe-file, --list-devices, --list-models) "
             "are not in this build yet\n",
             stderr);
  return 1;
}

int run_desktop_application(const std::shared_ptr<AppHandle>&, const CliArgs&) {
  LOG_DEBUG(kTarget, "The desktop shell is not in this build yet");
  std::fputs("error: the desktop application (tray, main window, overlay) is not in this build "
             "yet; run `parlen --help` for the command line\n",
             stderr);
  return 1;
}

}  // namespace parlen
