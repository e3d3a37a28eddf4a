#include "src/desktop_input_backend.h"

#include <utility>

#include "platform/linux/input/wayland_keyboard.h"
#include "platform/linux/input/xtest_input.h"
#include "src/input/tool_input_simulator.h"

namespace parlen {

platform::input::InputBackend desktop_input_backend(const platform::session::DesktopSession& session) {
  if (!session.on_wayland()) return platform::input::xtest_input_backend();
  CompositorKeys keys;
  switch (compositor_key_route(session)) {
    case CompositorKeyRoute::VirtualKeyboard:
      keys.backend.create_simulator = &platform::input::create_wayland_key_simulator;
      keys.name = "the compositor's virtual keyboard";
      break;
    case CompositorKeyRoute::KwinFakeInput:
      // KWin offers no virtual keyboard; its fake input types as well.
      keys.backend.create_simulator = &platform::input::create_kwin_fake_input_simulator;
      keys.name = "KWin's fake input";
      keys.types = true;
      break;
    case CompositorKeyRoute::None:
      break;
  }
  if (keys.backend.create_simulator) {
    keys.backend.layout = platform::input::create_wayland_layout();
    keys.backend.fallback_v_keycode = kToolLayoutV;
  }
  return typing_tool_input_backend(session, std::move(keys));
}

}  // namespace parlen
