#include "src/lib/exit.h"

#include <cstdio>
#include <cstdlib>

#include "src/settings/settings_store.h"

namespace parlen {

void exit_process(int status) {
  // Settings are written through at once; only a save that failed is still pending.
  (void)flush_settings();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

void exit_fatal(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "fatal: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
  exit_process(kFatalExitStatus);
}

}  // namespace parlen
