#include <cstdio>
#include <type_traits>
#include <variant>

#include "src/cli/cli_args.h"
#include "src/lib/process_start.h"
#include "src/lib/run_application.h"

int main(int argc, char** argv) {
  parlen::prepare_process();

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
  parlen::run_application(std::get<parlen::CliArgs>(std::move(outcome)));
}
