#pragma once

#include "src/app/app_handle.h"
#include "src/utils/result.h"

namespace parlen {

// Creates the model manager and the transcription manager and registers them in the managed
// state (a type already registered keeps its first value).
Status setup_managers(AppHandle& app);

}  // namespace parlen
