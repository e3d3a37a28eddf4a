#pragma once
// The one way a key event of a registered binding enters the application, from either
// shortcut back end. The dictation bindings go to the coordinator, which owns all timing;
// every other binding starts or stops its action directly. Stateless; runs on the thread
// of the delivering back end.

#include <chrono>
#include <cstdint>
#include <string>

#include "src/app/app_handle.h"

namespace parlen {

void handle_shortcut_event(AppHandle& app, const std::string& binding_id, const std::string& hotkey,
                           bool pressed);

// The hold threshold as the coordinator receives it.
std::chrono::nanoseconds hold_threshold_from_ms(uint64_t milliseconds);

}  // namespace parlen
