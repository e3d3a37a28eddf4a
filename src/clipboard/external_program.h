#pragma once
// Runs the user's paste program with the transcript as its only argument: an argument
// vector, never a shell string; standard streams on the null device. The wait keeps the
// main loop running and ends the program after a time limit.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace parlen {

inline constexpr std::chrono::seconds kExternalProgramTimeLimit{10};

// One run of an outside program that delivers text.
struct ProgramRun {
  std::string path;                    // the file to run
  std::string label;                   // "External script '/x.sh'", "Typing tool 'xdotool'"
  std::vector<std::string> arguments;  // after the program's own name
  std::string input;                   // its standard input; the null device when empty
};

// Success for exit status 0; otherwise "<label> failed with exit code Some(N)", or "... None"
// when a signal ended it (also when it overran the limit and was ended).
Status run_program(const ProgramRun& run, const std::function<void(std::chrono::milliseconds)>& wait,
                   std::chrono::milliseconds time_limit);

// Success for exit status 0; otherwise "External script '{}' failed with exit code Some(N)"
// or "... None" when a signal ended it (also when it overran the limit and was ended).
Status run_external_paste_program(const std::string& path, const std::string& text,
                                  const std::function<void(std::chrono::milliseconds)>& wait,
                                  std::chrono::milliseconds time_limit = kExternalProgramTimeLimit);

}  // namespace parlen
