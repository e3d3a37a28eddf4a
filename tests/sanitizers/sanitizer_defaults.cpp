// Linked into every executable of the sanitizer build (scripts/sanitize.sh), so the options hold
// in every process the tests start, also in those started with a cleared environment (the
// headless tests run the real executable under `env -i`). Each report goes to a file of its own
// in the reports folder: a report from a child process ends it with a status its test may expect
// for other reasons, so the script fails the run on any file there.
//
// PARLEN_SANITIZER_REPORTS (the reports folder), PARLEN_LSAN_SUPPRESSIONS and
// PARLEN_UBSAN_SUPPRESSIONS (the paths of lsan.supp and ubsan.supp) are string literals of
// absolute paths given on the compiler's command line.

#include <dlfcn.h>

extern "C" {

// A process's own environment may still add to these or override them (ASAN_OPTIONS and the like).
__attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=0:strict_string_checks=1:"
         "check_initialization_order=1:log_path=" PARLEN_SANITIZER_REPORTS "/asan";
}

__attribute__((used, visibility("default"))) const char* __lsan_default_options() {
  return "print_suppressions=0:suppressions=" PARLEN_LSAN_SUPPRESSIONS;
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:suppressions=" PARLEN_UBSAN_SUPPRESSIONS
         ":log_path=" PARLEN_SANITIZER_REPORTS "/ubsan";
}

// GCC's UBSan is a runtime of its own beside ASan's, and when it starts it sets its report file
// through __sanitizer_set_report_path, which the dynamic linker binds to ASan's copy (ASan's
// runtime comes first): UBSan's own reports would go to standard error whatever its log_path
// says. Its own copy, looked up in its library, sets the file it writes to. (A runtime where
// UBSan lives inside ASan's library has no such library, and nothing is done.)
__attribute__((constructor)) static void route_ubsan_reports() {
  void* ubsan = dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (!ubsan) return;
  using SetReportPath = void (*)(const char*);
  if (auto set = reinterpret_cast<SetReportPath>(dlsym(ubsan, "__sanitizer_set_report_path")))
    set(PARLEN_SANITIZER_REPORTS "/ubsan");
  dlclose(ubsan);
}
}
