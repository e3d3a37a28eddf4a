#pragma once

#include "base/result.h"
#include "src/app/app_handle.h"

namespace parlen {

// Creates the model manager and the transcription manager and registers them in the managed
// state (a type already registered keeps its first value).
Status setup_managers(AppHandle& app);

}  // namespace parlen
