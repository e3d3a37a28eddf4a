#pragma once
// The recording overlay: a small panel (label recording_overlay) that shows a dictation's
// state near the bottom or top of the monitor under the pointer. It never takes the keyboard
// focus. Log target parlen_app_lib::overlay.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

// Counts shows of the panel; a pending hide acts only when no show came after it.
extern std::atomic<uint64_t> OVERLAY_SESSION;
// True exactly when the overlay style is not none; gates the level and ready events.
extern std::atomic<bool> OVERLAY_EVENTS_ENABLED;

// Registered once the panel exists; lets any thread know there is one.
struct RecordingOverlayPanel {};

// The pointer in device pixels, top-left origin. Registered in the managed state by whoever
// can read it (the input simulator); without it the panel goes to the main display.
struct PointerSource {
  std::function<std::optional<platform::shell::Position>()> position;
};

// The panel's top-left corner in logical points: centred on the monitor that holds the
// pointer (else the primary monitor, else the first), 15 points above the bottom of its work
// area or 46 points below its top. None when there is no monitor.
std::optional<platform::shell::Position> overlay_position_on(
    const std::vector<platform::shell::Monitor>& monitors, std::optional<platform::shell::Position> pointer,
    OverlayPosition where, double width, double height);

// The same for the running application, with the stored overlay position. Main thread.
std::optional<platform::shell::Position> calculate_overlay_position(AppHandle& app, double width,
                                                                    double height);

// 400 by 120 for "streaming", else 256 by 50.
platform::shell::Size overlay_size_for(std::string_view state);

// Main thread: builds the panel where calculate_overlay_position puts a 256 by 50 panel;
// without a monitor nothing is built. Failures are logged.
void create_recording_overlay(AppHandle& app);
// Main thread: moves the panel, at its current size, to where the stored settings put it
// (256 by 50 when its size cannot be read). Nothing happens without the panel or a monitor.
void reposition_recording_overlay(AppHandle& app);
// Main thread: sizes, places and shows the panel, then emits "show-overlay" with the state.
void show_recording_overlay(AppHandle& app, std::string_view state);
// Any thread: emits "hide-overlay" at once and hides the panel 300 ms later unless a show
// came in meanwhile; nothing at all without the panel.
void hide_recording_overlay(AppHandle& app);

}  // namespace parlen
