#pragma once
// The entry of the application's loadable part (desktop_program.cpp), which the `parlen`
// launcher (main.cpp) finds by this name.

inline constexpr const char* kProgramModuleName = "libparlen_program.so";
inline constexpr const char* kProgramEntryName = "parlen_run_program";

extern "C" {
// Runs the application with the process's arguments; never returns.
using ProgramEntry = void (*)(int argc, char** argv);
[[noreturn]] void parlen_run_program(int argc, char** argv);
}
