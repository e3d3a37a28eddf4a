#pragma once
// The one way out of the process once start-up has begun.

#include <functional>
#include <string_view>

namespace parlen {

// Exit status of a start-up step that cannot go on (the environment cannot be changed, the
// log file cannot be opened, the application cannot be built).
inline constexpr int kFatalExitStatus = 101;

// Registers a step that exit_process runs before anything else, latest first: stopping and
// joining the threads that would otherwise run on while static objects are destroyed.
// Steps must not call exit_process themselves.
void add_exit_step(std::function<void()> step);

// Runs the exit steps, flushes what must not be lost (pending settings writes, standard output and error) and
// ends the process with `status`.
[[noreturn]] void exit_process(int status);

// Prints "fatal: <what>: <why>" on standard error and exits with kFatalExitStatus.
[[noreturn]] void exit_fatal(std::string_view what, std::string_view why);

}  // namespace parlen
