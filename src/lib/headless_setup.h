#pragma once

#include "base/result.h"
#include "src/app/app_handle.h"

namespace parlen {

// Creates the model manager and the transcription manager and registers them in the managed
// state (a type already registered keeps its first value). The transcription manager's idle
// watcher is stopped on every way out of the process (exit_process).
Status setup_managers(AppHandle& app);

}  // namespace parlen
