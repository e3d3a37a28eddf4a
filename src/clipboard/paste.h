#pragma once
// Delivers a finished transcript into the focused application: by a clipboard chord (the
// clipboard borrowed and given back), by typing, through the user's program, or not at
// all; then optionally submits it and leaves it on the clipboard. Runs on the main thread;
// its waits keep the main loop running, so the clipboard keeps answering the target.

#include <string>

#include "base/result.h"
#include "src/app/app_handle.h"

namespace parlen {

// `received` passes deliverable_text() first: what reaches the target is never a control.
Status paste_transcript(std::string received, AppHandle& app);

}  // namespace parlen
