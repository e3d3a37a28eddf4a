#include "src/lib/exit.h"

#include <cstdio>
#include <cstdlib>

namespace parlen {

void exit_process(int status) {
  // Settings are written through at once; once a write can be held back, it is flushed here.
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
