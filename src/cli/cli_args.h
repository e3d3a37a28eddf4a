#pragma once
// The program's one command line: `parlen` with thirteen options, no positional arguments.
// Parsing is pure (no printing, no exit) so that the outcome can be checked in tests; the
// main function prints the text of a help request or an error and ends the process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parlen {

// Display name of the speech library, shown in help texts and in the device listing.
inline constexpr std::string_view kSpeechLibraryDisplayName = "Parlen Speech";

struct CliArgs {
  bool start_hidden = false;
  bool no_tray = false;
  bool toggle_transcription = false;  // read only by a running instance, from the raw arguments
  bool toggle_post_process = false;   // likewise
  bool cancel = false;                // likewise
  bool debug = false;
  std::optional<std::filesystem::path> transcribe_file;
  std::optional<std::string> model;
  std::optional<uint64_t> device_index;
  bool list_devices = false;
  bool list_models = false;
  std::optional<uint64_t> repeat;
  bool json = false;

  // Headless mode: a file to transcribe, or a device or model listing.
  bool is_headless() const { return transcribe_file.has_value() || list_devices || list_models; }

  bool operator==(const CliArgs&) const = default;
};

// What the parser made of the arguments.
struct CliHelp {
  std::string text;  // for standard output; exit status 0
};
struct CliError {
  std::string text;  // the message and the usage, for standard error; exit status 2
};
using CliParseOutcome = std::variant<CliArgs, CliHelp, CliError>;

inline constexpr int kCliHelpExitStatus = 0;
inline constexpr int kCliErrorExitStatus = 2;

// Parses the arguments after the program name.
CliParseOutcome parse_cli_args(const std::vector<std::string>& args);
CliParseOutcome parse_cli_args(int argc, const char* const* argv);

// The help screen, as printed for -h/--help.
std::string cli_help_text();

}  // namespace parlen
