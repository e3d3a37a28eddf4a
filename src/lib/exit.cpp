#include "src/lib/exit.h"

#include <cstdio>
#include <cstdlib>

#include "src/settings/settings_store.h"

namespace parlen {

void exit_process(int status) {
  // A settings write that failed earlier is retried here, so that nothing is lost on the way out.
  if (auto flushed = flush_settings(); !flushed)
    std::fprintf(stderr, "error: Failed to save settings on exit: %s\n", flushed.error().c_str());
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
