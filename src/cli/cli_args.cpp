/*
 * Turns the argument list into one of three outcomes: filled settings, a help text or an error
 * text. One table describes the options, and both the help screen and the parser read it, so a new
 * entry reaches the two at once. The parser walks the arguments from left to right, finds the
 * table entry, takes a joined value or the following argument, and writes through the entry's
 * member pointer. The first help request or error ends the walk.
 */
#include "src/cli/cli_args.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/utf8.h"

namespace parlen {

namespace {

using FlagField = bool CliArgs::*;
using PathField = std::optional<std::filesystem::path> CliArgs::*;
using TextField = std::optional<std::string> CliArgs::*;
using NumberField = std::optional<uint64_t> CliArgs::*;
using Field = std::variant<FlagField, PathField, TextField, NumberField>;

// An empty value_name and a FlagField must go together: the parser takes the flag path by
// value_name and then calls std::get<FlagField>, which throws for another field type.
struct OptionSpec {
  std::string_view long_name;
  char short_name;              // 0: none
  std::string_view value_name;  // empty: a flag
  // Owned text, because two entries build their help with fmt::format and a view of that result
  // would dangle.
  std::string help;
  // Besides the target in CliArgs, the alternative held here selects the check in store_value: a
  // path must not be empty, a text must be UTF-8, a number must be an unsigned decimal.
  Field field;
};

// The options in help-screen order.
const std::vector<OptionSpec>& option_table() {
  // Built on the first call and unchanged afterwards. The parser keeps pointers into it and the
  // help rows keep views of its texts, so the elements must not move.
  static const std::vector<OptionSpec> table = {
      {"start-hidden", 0, "", "Start with the main window hidden", &CliArgs::start_hidden},
      {"no-tray", 0, "", "Disable the system tray icon", &CliArgs::no_tray},
      {"toggle-transcription", 0, "", "Toggle transcription on/off (sent to running instance)",
       &CliArgs::toggle_transcription},
      {"toggle-post-process", 0, "",
       "Toggle transcription with post-processing on/off (sent to running instance)",
       &CliArgs::toggle_post_process},
      {"cancel", 0, "", "Cancel the current operation (sent to running instance)", &CliArgs::cancel},
      {"debug", 0, "", "Enable debug mode with verbose logging", &CliArgs::debug},
      {"transcribe-file", 'f', "WAV",
       "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch "
       "transcription path as the app \u2014 no mic, no VAD, no download (the model must "
       "already be installed)",
       &CliArgs::transcribe_file},
      {"model", 0, "MODEL", "Model id to load for --transcribe-file (default: the selected model)",
       &CliArgs::model},
      {"device-index", 0, "N",
       fmt::format("Hard-select the compute device for --transcribe-file by its registry index "
                   "(see --list-devices). Omit to use the persisted accelerator setting. {} "
                   "(whisper-family) models only",
                   kSpeechLibraryDisplayName),
       &CliArgs::device_index},
      {"list-devices", 0, "",
       fmt::format("List the {} compute devices (with indices) and exit", kSpeechLibraryDisplayName),
       &CliArgs::list_devices},
      {"list-models", 0, "",
       "List the available models (with ids) and exit. Pass an id to --model. Honors --json for "
       "machine-readable output",
       &CliArgs::list_models},
      {"repeat", 0, "N", "Repeat the transcription N times (best_ms reports the fastest run)",
       &CliArgs::repeat},
      {"json", 0, "", "Emit --transcribe-file results as JSON", &CliArgs::json},
  };
  return table;
}

constexpr std::string_view kAbout = "Parlen - Speech to Text";
constexpr std::string_view kUsage = "Usage: parlen [OPTIONS]";

bool is_flag(const OptionSpec& option) {
  return option.value_name.empty();
}

// How an option is named in messages: "--debug" or "--model <MODEL>".
std::string display(const OptionSpec& option) {
  if (is_flag(option)) return fmt::format("--{}", option.long_name);
  return fmt::format("--{} <{}>", option.long_name, option.value_name);
}

CliError error(std::string_view message) {
  return CliError{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage)};
}

// An unsigned decimal with an optional leading "+"; the texts follow the usual integer-parse wording.
std::variant<uint64_t, std::string> parse_unsigned(std::string_view text) {
  // One plus is dropped, so "+5" gives 5, "+" alone is reported as empty, and "++5" fails at the
  // second plus as an invalid digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::string("cannot parse integer from empty string");
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. After
    // 1844674407370955161, a next digit 5 gives the bound 1844674407370955161 and passes, while 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (kMax - digit) / 10) return std::string("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// Stores a value into its field; an error text when the value does not fit the option.
std::optional<std::string> store_value(CliArgs& args, const OptionSpec& option, std::string_view value) {
  auto invalid = [&](std::string_view shown, std::string_view why) {
    return fmt::format("invalid value '{}' for '{}': {}", shown, display(option), why);
  };
  if (auto* path_field = std::get_if<PathField>(&option.field)) {
    if (value.empty()) return invalid(value, "an empty path is not allowed");
    args.*(*path_field) = std::filesystem::path(std::string(value));
  } else if (auto* text_field = std::get_if<TextField>(&option.field)) {
    if (!is_valid_utf8(value))
      return fmt::format("invalid value for '{}': the text is not valid UTF-8", display(option));
    args.*(*text_field) = std::string(value);
  } else if (auto* number_field = std::get_if<NumberField>(&option.field)) {
    auto parsed = parse_unsigned(value);
    if (auto* why = std::get_if<std::string>(&parsed)) return invalid(value, *why);
    args.*(*number_field) = std::get<uint64_t>(parsed);
  }
  return std::nullopt;
}

const OptionSpec* find_long(std::string_view name) {
  for (const auto& option : option_table())
    if (option.long_name == name) return &option;
  return nullptr;
}

const OptionSpec* find_short(char name) {
  for (const auto& option : option_table())
    if (option.short_name != 0 && option.short_name == name) return &option;
  return nullptr;
}

bool looks_like_negative_number(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

}  // namespace

std::string cli_help_text() {
  struct Row {
    std::string left;
    std::string_view help;
  };
  std::vector<Row> rows;
  for (const auto& option : option_table()) {
    std::string left = option.short_name ? fmt::format("  -{}, ", option.short_name) : "      ";
    left += fmt::format("--{}", option.long_name);
    if (!is_flag(option)) left += fmt::format(" <{}>", option.value_name);
    rows.push_back({std::move(left), option.help});
  }
  // Help has no table entry, because it yields CliHelp instead of setting a field. Its row is
  // added by hand, before the width is measured.
  rows.push_back({"  -h, --help", "Print help"});
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.left.size());

  std::string text = fmt::format("{}\n\n{}\n\nOptions:\n", kAbout, kUsage);
  // The inner braces take the width, so the left part is padded to the longest row and the help
  // column starts two spaces after it.
  for (const auto& row : rows) text += fmt::format("{:<{}}  {}\n", row.left, width, row.help);
  return text;
}

CliParseOutcome parse_cli_args(const std::vector<std::string>& args) {
  CliArgs parsed;
  std::vector<bool> seen(option_table().size(), false);
  bool only_positionals = false;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // An empty argument and a lone "-" are refused here, as is whatever follows "--". The "--"
    // itself is accepted, so "--debug --" parses like "--debug".
    if (only_positionals || arg.size() < 2 || arg[0] != '-')
      return error(fmt::format("unexpected argument '{}' found", arg));
    if (arg == "--") {
      only_positionals = true;
      continue;
    }

    const OptionSpec* option = nullptr;
    std::optional<std::string_view> attached;  // a value joined to the option itself
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      // Splits at the first equals sign, so "--model=a=b" has the name "model" and the value
      // "a=b". "--model=" attaches an empty value, which is not the same as none.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        attached = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (name == "help") {
        if (attached)
          return error(
              fmt::format("unexpected value '{}' for '--help' found; no more were expected", *attached));
        // Returns at once: "--help --bogus" shows the help, while "--bogus --help" fails at its
        // first argument.
        return CliHelp{cli_help_text()};
      }
      option = find_long(name);
      if (!option) return error(fmt::format("unexpected argument '--{}' found", name));
    } else {
      if (arg[1] == 'h') {
        if (arg.size() == 2) return CliHelp{cli_help_text()};
        return error(
            fmt::format("unexpected value '{}' for '-h' found; no more were expected", arg.substr(2)));
      }
      option = find_short(arg[1]);
      if (!option) return error(fmt::format("unexpected argument '-{}' found", arg.substr(1, 1)));
      // "-fa.wav" and "-f=a.wav" both give "a.wav". Just one equals sign is dropped, and "-f="
      // leaves an empty path that store_value refuses.
      if (arg.size() > 2) {
        std::string_view rest = arg.substr(2);
        if (rest.front() == '=') rest.remove_prefix(1);
        attached = rest;
      }
    }

    // The option points into the table's own storage, so the difference is its position there and
    // its index in seen.
    const auto index = static_cast<size_t>(option - option_table().data());
    // Checked before a value is fetched, so "--model a --model" reports the repetition and not a
    // missing value. Flags may not be repeated either.
    if (seen[index])
      return error(fmt::format("the argument '{}' cannot be used multiple times", display(*option)));
    seen[index] = true;

    if (is_flag(*option)) {
      if (attached)
        return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", *attached,
                                 display(*option)));
      parsed.*std::get<FlagField>(option->field) = true;
      continue;
    }

    std::string_view value;
    // A joined value is taken as it stands: "--model=-x" is accepted where "--model -x" reports a
    // missing value.
    if (attached) {
      value = *attached;
    } else {
      // The next argument is the value unless it is another option; a negative number is
      // taken as the value so that the message says why it is refused.
      const bool has_next = i + 1 < args.size();
      const std::string_view next = has_next ? std::string_view(args[i + 1]) : std::string_view();
      // An empty string or a lone "-" counts as a value. For "--repeat -3" the "-3" is taken and
      // parse_unsigned refuses its dash; for "--model -3" the value counts as missing.
      const bool next_is_value =
          has_next &&
          (next.size() < 2 || next[0] != '-' ||
           (std::holds_alternative<NumberField>(option->field) && looks_like_negative_number(next)));
      if (!next_is_value)
        return error(fmt::format("a value is required for '{}' but none was supplied", display(*option)));
      value = next;
      ++i;
    }
    if (auto why = store_value(parsed, *option, value)) return error(*why);
  }
  return parsed;
}

CliParseOutcome parse_cli_args(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name. An argc of 0 or 1 gives an empty list, which parses
  // to CliArgs with its defaults.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_cli_args(args);
}

}  // namespace parlen
