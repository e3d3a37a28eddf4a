#pragma once
// Driving the running instance from outside: a second start's flags and the signals SIGUSR1
// and SIGUSR2 become presses sent to the transcription coordinator; a second start without
// a flag brings the main window forward.

#include <memory>
#include <string>
#include <vector>

#include "src/app/app_handle.h"
#include "src/signal_handle/signal_watch.h"

namespace parlen {

// The running instance's answer to a second start (its arguments, program path first).
void handle_second_instance(AppHandle& app, const std::vector<std::string>& arguments,
                            const std::string& working_directory);

// The signal thread's body: runs until the watch is closed.
void signal_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<SignalWatch> signals);

}  // namespace parlen
