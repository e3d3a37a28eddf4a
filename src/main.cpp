// The `parlen` program. A start that goes to a running instance (a toggle from a compositor's
// key binding, say) pays for nothing but the hand-over: this program loads only the C and C++
// libraries and GIO, parses the command line, and hands the arguments to the running instance.
// Only a start that runs the application (the first start, a headless command) loads the
// application (desktop_program.cpp, with GTK, WebKit, the speech library and about 220 shared
// libraries, a tenth of a second before main even on a warm cache), with dlopen, after
// putting the compute threads' settings into the environment their libraries read as they load.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "platform/linux/single_instance/instance_forward.h"
#include "speech/core/startup/compute_wait_environment.h"
#include "src/cli/cli_args.h"
#include "src/desktop_program.h"
#include "src/lib/process_start.h"
#include "src/portable/app_dirs.h"

namespace {

// The application module found along this program's own library search path (its run path: the
// build folder, or an install's lib/parlen), by its whole path: the sanitizers' dlopen wrapper
// makes their own library the caller, and a name alone would be looked up along theirs.
std::string program_module_path() {
  void* self = dlopen(nullptr, RTLD_NOW);
  Dl_serinfo size;
  if (self == nullptr || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return kProgramModuleName;
  std::vector<char> storage(size.dls_size);
  auto* paths = reinterpret_cast<Dl_serinfo*>(storage.data());
  *paths = size;
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, paths) != 0 || dlinfo(self, RTLD_DI_SERINFO, paths) != 0)
    return kProgramModuleName;
  for (unsigned i = 0; i < paths->dls_cnt; ++i) {
    const std::filesystem::path candidate =
        std::filesystem::path(paths->dls_serpath[i].dls_name) / kProgramModuleName;
    std::error_code error;
    if (std::filesystem::exists(candidate, error)) return candidate.string();
  }
  return kProgramModuleName;
}

}  // namespace

int main(int argc, char** argv) {
  parlen::prepare_process();

  // A malformed command line ends here, before any instance is asked.
  auto outcome = parlen::parse_cli_args(argc, argv);
  if (auto* help = std::get_if<parlen::CliHelp>(&outcome)) {
    std::fputs(help->text.c_str(), stdout);
    std::fflush(stdout);
    return parlen::kCliHelpExitStatus;
  }
  if (auto* error = std::get_if<parlen::CliError>(&outcome)) {
    std::fputs(error->text.c_str(), stderr);
    return parlen::kCliErrorExitStatus;
  }
  // A headless run is never handed over; it runs beside the instance.
  if (!std::get<parlen::CliArgs>(outcome).is_headless()) {
    const std::vector<std::string> arguments(argv, argv + argc);
    auto status = parlen::platform::single_instance::forward_to_running_instance(
        std::string(parlen::kAppIdentifier), arguments);
    if (!status) {
      std::fprintf(stderr, "%s\n", status.error().c_str());
      return 1;
    }
    if (*status) return **status;
  }

  transcribe::startup::choose_compute_wait_in_environment();
  const std::string module = program_module_path();
  void* program = dlopen(module.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!program) {
    std::fprintf(stderr, "fatal: Failed to load the application (%s): %s\n", module.c_str(), dlerror());
    return 127;
  }
  auto entry = reinterpret_cast<ProgramEntry>(dlsym(program, kProgramEntryName));
  if (!entry) {
    std::fprintf(stderr, "fatal: Failed to find %s in %s: %s\n", kProgramEntryName, module.c_str(),
                 dlerror());
    return 127;
  }
  entry(argc, argv);
  return 0;  // the entry never returns
}
