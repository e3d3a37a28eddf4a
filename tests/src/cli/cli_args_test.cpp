/*
 * Passes argument lists to parse_cli_args and checks which of its three outcomes comes back:
 * parsed options, help or an error. Accepted lines are compared as whole CliArgs values, rejected
 * ones by the first line of their message. The texts are matched exactly, so a change of wording
 * in the parser has to be repeated here. The last test checks which options select headless mode.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/cli/cli_args.h"

namespace parlen {
namespace {

using Args = std::vector<std::string>;

// Records a failure for help or an error but doesn't stop. It then returns default options, so a
// table loop can go on to its next case.
CliArgs parse_ok(const Args& args) {
  auto outcome = parse_cli_args(args);
  if (auto* error = std::get_if<CliError>(&outcome)) ADD_FAILURE() << error->text;
  if (std::holds_alternative<CliHelp>(outcome)) ADD_FAILURE() << "unexpected help";
  auto* parsed = std::get_if<CliArgs>(&outcome);
  return parsed ? *parsed : CliArgs{};
}

// Starts from the defaults and changes just what the lambda sets. Comparing the whole value then
// also catches an option that was switched on by mistake. The lambdas can't capture anything,
// since they must convert to a plain function pointer.
CliArgs with(void (*fill)(CliArgs&)) {
  CliArgs args;
  fill(args);
  return args;
}

TEST(CliArgs, AcceptedCommandLines) {
  struct Case {
    Args args;
    CliArgs expected;
  };
  // A value may follow as the next argument, after "=", or directly behind "-f"; in
  // "-f=speech.wav" the "=" isn't part of the path. A lone "-" is accepted as a path. Numbers may
  // have a plus sign and leading zeros, so "007" is 7 in decimal. 18446744073709551615 is the
  // largest 64-bit value, and a bare "--" with nothing after it changes nothing.
  const Case cases[] = {
      {{}, {}},
      {{"--start-hidden"}, with([](CliArgs& a) { a.start_hidden = true; })},
      {{"--no-tray"}, with([](CliArgs& a) { a.no_tray = true; })},
      {{"--toggle-transcription"}, with([](CliArgs& a) { a.toggle_transcription = true; })},
      {{"--toggle-post-process"}, with([](CliArgs& a) { a.toggle_post_process = true; })},
      {{"--cancel"}, with([](CliArgs& a) { a.cancel = true; })},
      {{"--debug"}, with([](CliArgs& a) { a.debug = true; })},
      {{"--list-devices"}, with([](CliArgs& a) { a.list_devices = true; })},
      {{"--list-models", "--json"}, with([](CliArgs& a) { a.list_models = a.json = true; })},
      {{"-f", "speech.wav"}, with([](CliArgs& a) { a.transcribe_file = "speech.wav"; })},
      {{"--transcribe-file", "speech.wav"}, with([](CliArgs& a) { a.transcribe_file = "speech.wav"; })},
      {{"--transcribe-file=speech.wav"}, with([](CliArgs& a) { a.transcribe_file = "speech.wav"; })},
      {{"-fspeech.wav"}, with([](CliArgs& a) { a.transcribe_file = "speech.wav"; })},
      {{"-f=speech.wav"}, with([](CliArgs& a) { a.transcribe_file = "speech.wav"; })},
      {{"-f", "-"}, with([](CliArgs& a) { a.transcribe_file = "-"; })},
      // A path need not be UTF-8.
      {{"-f", "\xff\xfe.wav"}, with([](CliArgs& a) { a.transcribe_file = "\xff\xfe.wav"; })},
      {{"--model", "m"}, with([](CliArgs& a) { a.model = "m"; })},
      // An empty model id is refused later, by the headless mode, not here.
      {{"--model", ""}, with([](CliArgs& a) { a.model = ""; })},
      {{"--model="}, with([](CliArgs& a) { a.model = ""; })},
      {{"--model", "w\u00e9"}, with([](CliArgs& a) { a.model = "w\u00e9"; })},
      {{"--repeat", "+3"}, with([](CliArgs& a) { a.repeat = 3; })},
      {{"--repeat", "0"}, with([](CliArgs& a) { a.repeat = 0; })},
      {{"--repeat=007"}, with([](CliArgs& a) { a.repeat = 7; })},
      {{"--device-index", "18446744073709551615"},
       with([](CliArgs& a) { a.device_index = 18446744073709551615ull; })},
      {{
           "--",
       },
       {}},
      {{"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process", "--cancel",
        "--debug", "-f", "a.wav", "--model", "m", "--device-index", "1", "--list-devices", "--list-models",
        "--repeat", "2", "--json"},
       with([](CliArgs& a) {
         // Sets each option at once, to show that the parser refuses no combination. Conflicts
         // between options are not its concern.
         a.start_hidden = a.no_tray = a.toggle_transcription = a.toggle_post_process = a.cancel = a.debug =
             a.list_devices = a.list_models = a.json = true;
         a.transcribe_file = "a.wav";
         a.model = "m";
         a.device_index = 1;
         a.repeat = 2;
       })},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // Adds the arguments to failure messages, including those raised inside parse_ok, which has no
    // other way to tell which case it is running.
    SCOPED_TRACE(shown);
    EXPECT_EQ(parse_ok(c.args), c.expected);
  }
}

TEST(CliArgs, RejectedCommandLinesNameTheFault) {
  struct Case {
    Args args;
    std::string message;  // the first line of the error text
  };
  // "--model --debug" lacks a value, because the next argument is read as an option, yet "--repeat
  // -1" takes "-1" as its value and fails on the digit. Giving an option twice is an error even
  // with equal values, and "-f" is reported under its long name. "+" leaves nothing after the
  // sign, so it gets the message for empty text. 18446744073709551616 is one above the 64-bit
  // limit. Whatever follows "--" counts as positional, and no positional argument is accepted.
  const Case cases[] = {
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"-V"}, "error: unexpected argument '-V' found"},
      {{"speech.wav"}, "error: unexpected argument 'speech.wav' found"},
      {{"--", "--debug"}, "error: unexpected argument '--debug' found"},
      {{"-"}, "error: unexpected argument '-' found"},
      {{"--debug", "--debug"}, "error: the argument '--debug' cannot be used multiple times"},
      {{"-f", "a.wav", "--transcribe-file", "b.wav"},
       "error: the argument '--transcribe-file <WAV>' cannot be used multiple times"},
      {{"--model", "a", "--model", "a"},
       "error: the argument '--model <MODEL>' cannot be used multiple times"},
      {{"--model"}, "error: a value is required for '--model <MODEL>' but none was supplied"},
      {{"--model", "--debug"}, "error: a value is required for '--model <MODEL>' but none was supplied"},
      {{"-f"}, "error: a value is required for '--transcribe-file <WAV>' but none was supplied"},
      {{"--repeat"}, "error: a value is required for '--repeat <N>' but none was supplied"},
      {{"--transcribe-file", ""},
       "error: invalid value '' for '--transcribe-file <WAV>': an empty path is not allowed"},
      {{"--transcribe-file="},
       "error: invalid value '' for '--transcribe-file <WAV>': an empty path is not allowed"},
      {{"--repeat", "-1"}, "error: invalid value '-1' for '--repeat <N>': invalid digit found in string"},
      {{"--repeat", ""},
       "error: invalid value '' for '--repeat <N>': cannot parse integer from empty string"},
      {{"--repeat", "+"},
       "error: invalid value '+' for '--repeat <N>': cannot parse integer from empty string"},
      {{"--repeat", "1.5"}, "error: invalid value '1.5' for '--repeat <N>': invalid digit found in string"},
      {{"--repeat", " 1"}, "error: invalid value ' 1' for '--repeat <N>': invalid digit found in string"},
      {{"--device-index", "x"},
       "error: invalid value 'x' for '--device-index <N>': invalid digit found in string"},
      {{"--device-index", "0x10"},
       "error: invalid value '0x10' for '--device-index <N>': invalid digit found in string"},
      {{"--device-index", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--device-index <N>': number too large to fit in "
       "target type"},
      {{"--model", "\xff"}, "error: invalid value for '--model <MODEL>': the text is not valid UTF-8"},
      {{"--debug=true"}, "error: unexpected value 'true' for '--debug' found; no more were expected"},
      {{"--help=1"}, "error: unexpected value '1' for '--help' found; no more were expected"},
  };
  for (const auto& c : cases) {
    auto outcome = parse_cli_args(c.args);
    // Gives null when the outcome is help or parsed options. The check after it must be fatal,
    // because the pointer is dereferenced next.
    auto* error = std::get_if<CliError>(&outcome);
    ASSERT_NE(error, nullptr) << c.message;
    // Only the text before the first line break is compared. Without a line break, find returns
    // npos and the whole text is taken.
    EXPECT_EQ(error->text.substr(0, error->text.find('\n')), c.message);
    // The parser's message is followed by the usage line.
    EXPECT_NE(error->text.find("\n\nUsage: parlen [OPTIONS]\n"), std::string::npos) << error->text;
  }
}

TEST(CliArgs, HelpWinsWhereverItStands) {
  // The last case puts help after another option: a valid option before it doesn't keep the help
  // from being returned.
  for (const Args& args : {Args{"--help"}, Args{"-h"}, Args{"--debug", "-h"}}) {
    auto outcome = parse_cli_args(args);
    auto* help = std::get_if<CliHelp>(&outcome);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text, cli_help_text());
  }
}

TEST(CliArgs, HelpScreen) {
  // Descriptions begin after 31 characters, two past the end of the longest option, "-f,
  // --transcribe-file <WAV>". Long descriptions aren't wrapped: where a literal ends without a
  // line break, the next one continues the same output line.
  const std::string expected =
      "Parlen - Speech to Text\n"
      "\n"
      "Usage: parlen [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --start-hidden           Start with the main window hidden\n"
      "      --no-tray                Disable the system tray icon\n"
      "      --toggle-transcription   Toggle transcription on/off (sent to running instance)\n"
      "      --toggle-post-process    Toggle transcription with post-processing on/off (sent to running "
      "instance)\n"
      "      --cancel                 Cancel the current operation (sent to running instance)\n"
      "      --debug                  Enable debug mode with verbose logging\n"
      "  -f, --transcribe-file <WAV>  Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same "
      "batch transcription path as the app \u2014 no mic, no VAD, no download (the model must already be "
      "installed)\n"
      "      --model <MODEL>          Model id to load for --transcribe-file (default: the selected model)\n"
      "      --device-index <N>       Hard-select the compute device for --transcribe-file by its registry "
      "index (see --list-devices). Omit to use the persisted accelerator setting. Parlen Speech "
      "(whisper-family) models only\n"
      "      --list-devices           List the Parlen Speech compute devices (with indices) and exit\n"
      "      --list-models            List the available models (with ids) and exit. Pass an id to --model. "
      "Honors --json for machine-readable output\n"
      "      --repeat <N>             Repeat the transcription N times (best_ms reports the fastest run)\n"
      "      --json                   Emit --transcribe-file results as JSON\n"
      "  -h, --help                   Print help\n";
  EXPECT_EQ(cli_help_text(), expected);
}

TEST(CliArgs, HeadlessSelection) {
  struct Case {
    Args args;
    bool headless;
  };
  // Transcribing a file and the two listings run without the window. Options that merely refine
  // them, such as "--json" or "--repeat", don't select the mode by themselves.
  const Case cases[] = {
      {{}, false},
      {{"--model", "m"}, false},  // --model alone starts the application normally
      {{"--json", "--repeat", "3"}, false},
      {{"--cancel"}, false},
      {{"-f", "a.wav"}, true},
      {{"--list-devices"}, true},
      {{"--list-models"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.args).is_headless(), c.headless);
}

}  // namespace
}  // namespace parlen
