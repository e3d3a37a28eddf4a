#include "src/desktop_input_backend.h"

#include <glib.h>

#include <thread>
#include <utility>

#include "platform/linux/clipboard/serve_for.h"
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
  // Typing runs on the main thread: its waits keep the main loop (and with it the window's
  // Wayland connection) running, or keys typed into Parlen's own window pile up unread until
  // the compositor drops the connection.
  return typing_tool_input_backend(session, std::move(keys), [](std::chrono::milliseconds duration) {
    if (g_main_context_is_owner(g_main_context_default())) {
      platform::clipboard::serve_for(duration);
    } else if (duration.count() > 0) {
      std::this_thread::sleep_for(duration);
    }
  });
}

}  // namespace parlen
