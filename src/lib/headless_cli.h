#pragma once
// The headless commands: list the speech library's compute devices, list the models, and
// transcribe a WAV file with timings. Results go to standard output, messages to standard
// error; nothing else of the application runs.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "src/app/app_handle.h"
#include "src/cli/cli_args.h"
#include "src/managers/model/model_info.h"
#include "src/speech_binding/records.h"

namespace parlen {

inline constexpr int kHeadlessOk = 0;
inline constexpr int kHeadlessFailure = 1;   // loading, transcribing, encoding the model list
inline constexpr int kHeadlessBadInput = 2;  // the file, its format, no model

struct HeadlessStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Measurements of one --transcribe-file command.
struct HeadlessRunReport {
  std::string model;
  std::string requested_device;  // "index N" or "settings"
  std::optional<std::string> bound_backend;
  double audio_secs = 0.0;
  uint64_t load_ms = 0;
  std::vector<uint64_t> transcribe_ms;
  uint64_t best_ms = 0;
  double rtf = 0.0;
  std::string text;
};

// The device listing, header and indented lines, or the line saying there is none.
std::string format_device_list(const std::vector<DeviceInfo>& devices);
// The two result lines.
std::string format_run_report_text(const HeadlessRunReport& report);
// One compact JSON line, members in name order.
std::string format_run_report_json(const HeadlessRunReport& report);

// Runs the requested commands with the managers registered in `app`; returns the status.
int run_headless_cli(AppHandle& app, const CliArgs& args, HeadlessStreams streams = {});

// Runs the commands, unloads the model, flushes the streams and ends the process.
[[noreturn]] void run_headless_cli_and_exit(AppHandle& app, const CliArgs& args);

}  // namespace parlen
