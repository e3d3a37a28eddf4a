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

// Types through `tool` (none: typing fails, naming the tools to install); sends keys through
// `keys` when given, otherwise through `tool` as whole chords.
std::unique_ptr<platform::input::InputSimulator> create_tool_simulator(
    std::optional<TypingTool> tool, std::string path, std::unique_ptr<platform::input::InputSimulator> keys,
    ToolWait wait = {});

// The input backend of a Wayland session: text through the first tool that works there
// ("auto"), key chords through `keys` (the compositor's virtual keyboard, when it offers one
// and the platform gives it) or else through that tool; both said in the log. Fails when
// neither is there, naming the tools to install.
platform::input::InputBackend typing_tool_input_backend(const platform::session::DesktopSession& session,
                                                        platform::input::InputBackend keys,
                                                        ToolWait wait = {});

// The permissions of a Wayland session: typing is left to the tool, whose simulator says
// itself when none works; no application may watch the keys of others there.
std::shared_ptr<platform::permissions::Permissions> typing_tool_permissions();

}  // namespace parlen
