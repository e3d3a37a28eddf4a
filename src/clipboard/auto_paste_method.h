#pragma once
// The paste method "auto" stands for: the chord the focused window pastes with. Terminals take
// Ctrl+V as a control character and paste with Ctrl+Shift+V, or, in the xterm family, with
// Shift+Insert from the primary selection; every other window pastes with Ctrl+V. Where the
// desktop does not tell which window has the focus (Wayland), Ctrl+V.

#include <optional>

#include "platform/input/input_simulator.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

// The clipboard method for a window of this class.
PasteMethod paste_method_for_window(const std::optional<platform::input::WindowClass>& window);

// `method` itself, or for Auto the method of the window that has the focus now.
PasteMethod resolve_paste_method(AppHandle& app, PasteMethod method);

}  // namespace parlen
