#pragma once
// The key chords that paste and submit, sent through the locked simulator. A failing step
// ends its chord at once with that step's message; the steps after it, releases included,
// are not run. The chords' 100 ms hold is a wait that keeps the clipboard served, since
// the target reads the clipboard while the modifier is still down.

#include <chrono>
#include <functional>

#include "base/result.h"
#include "platform/input/input_simulator.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

using ChordWait = std::function<void(std::chrono::milliseconds)>;

// Control+V and Control+Shift+V with the layout's key for "v" (Control: the Linux paste
// modifier), Shift+Insert.
Status send_ctrl_v_chord(AppHandle& app, platform::input::InputSimulator& simulator, const ChordWait& wait);
Status send_shift_insert_chord(platform::input::InputSimulator& simulator, const ChordWait& wait);
Status send_ctrl_shift_v_chord(AppHandle& app, platform::input::InputSimulator& simulator,
                               const ChordWait& wait);
// Return, Control+Return, or Super+Return.
Status send_auto_submit_key(platform::input::InputSimulator& simulator, AutoSubmitKey key);

// The chord of a clipboard paste method (CtrlV, ShiftInsert, CtrlShiftV).
Status send_paste_chord(AppHandle& app, PasteMethod method, platform::input::InputSimulator& simulator,
                        const ChordWait& wait);

}  // namespace parlen
