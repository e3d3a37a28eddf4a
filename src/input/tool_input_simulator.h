#pragma once
// The keyboard-input simulator of a Wayland session: every key and text goes through a
// typing tool (wtype, ydotool, dotool, kwtype), since only the compositor can put keys into
// another application there. A chord is gathered until its last key is released and sent
// in one run of the tool.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/input/input_simulator.h"
#include "platform/permissions/permissions.h"
#include "platform/session/desktop_session.h"
#include "src/clipboard/typing_tools.h"

namespace parlen {

// The US layout's key code of V (an X11 key code), which the chords send as a raw key and
// the tool simulator names "v": the tools type by key name with a keymap of their own.
inline constexpr platform::input::KeyCode kToolLayoutV = 55;

// The facts of `session` and of this machine (uinput, ydotoold's socket) that decide which
// tool works.
TypingSessionFacts typing_session_facts(const platform::session::DesktopSession& session);

// How the simulator waits while a tool runs: the desktop's keeps its main loop running, since a
// tool typing into Parlen's own window sends it events it must read; none: a plain sleep.
using ToolWait = std::function<void(std::chrono::milliseconds)>;

// Types through `tool` (none: typing fails, naming the tools to install), or through `keys` when
// `keys_type`; sends keys through `keys` when given, otherwise through `tool` as whole chords.
std::unique_ptr<platform::input::InputSimulator> create_tool_simulator(
    std::optional<TypingTool> tool, std::string path, std::unique_ptr<platform::input::InputSimulator> keys,
    bool keys_type = false, ToolWait wait = {});

// The compositor's own way to send keys in `session`: its virtual keyboard, else (KWin, which
// offers none) KWin's fake input where KWin grants it to this program; none on X11.
enum class CompositorKeyRoute { None, VirtualKeyboard, KwinFakeInput };
CompositorKeyRoute compositor_key_route(const platform::session::DesktopSession& session);

// Which way Auto types and which way the paste keys go in `session` with the programs on `path`:
// "xtest", "virtual_keyboard", "kwin_fake_input" or a typing tool's stored name; empty when none.
struct DeliveryRoutes {
  std::string typing;
  std::string paste_keys;
};
DeliveryRoutes delivery_routes(const platform::session::DesktopSession& session, const std::string& path);

// The compositor's own way to send keys, when it has one: its simulator and layout, what the log
// calls it, and whether it types text too.
struct CompositorKeys {
  platform::input::InputBackend backend;
  std::string name;
  bool types = false;
};

// The input backend of a Wayland session: key chords through `keys` when it can be made (the
// compositor's virtual keyboard, or KWin's fake input), else through the first tool that works
// there ("auto"); text through `keys` when it types, else through that tool; both said in the
// log. Fails when neither is there, naming the tools to install.
platform::input::InputBackend typing_tool_input_backend(const platform::session::DesktopSession& session,
                                                        CompositorKeys keys, ToolWait wait = {});

// The permissions of a Wayland session: typing is left to the tool, whose simulator says
// itself when none works; no application may watch the keys of others there.
std::shared_ptr<platform::permissions::Permissions> typing_tool_permissions();

}  // namespace parlen
