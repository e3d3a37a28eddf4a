/*
 * Builds a keyboard simulator for Wayland that sends keys and text through a compositor keyboard
 * or by running a typing tool. typing_tool_input_backend records the session facts and hands out a
 * factory; the factory looks for tools in PATH and creates the simulator only when called. In the
 * simulator, text goes out at once, while tool-bound key events collect until no key is held. The
 * same kind of facts feeds delivery_routes, which reports the routes and creates nothing.
 * ToolLayout and tool_key agree on one raw key code, kToolLayoutV, for the letter v.
 */
#include "src/input/tool_input_simulator.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "src/settings/enum_names.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

using platform::input::Direction;
using platform::input::KeyCode;
using platform::input::NamedKey;
using platform::input::SimKey;

constexpr std::string_view kTarget = "parlen_app_lib::input";

std::string current_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "";
}

void sleep_wait(std::chrono::milliseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

// Calling an empty std::function throws, so a missing wait becomes a plain sleep.
ToolWait or_sleep(ToolWait wait) {
  return wait ? std::move(wait) : ToolWait(&sleep_wait);
}

// Raw codes carry no name, so just kToolLayoutV (55) can be translated; another code, such as 54,
// gives an error that states the number.
Result<ToolKey> tool_key(const SimKey& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    switch (*named) {
      case NamedKey::Control:
        return ToolKey::Control;
      case NamedKey::Shift:
        return ToolKey::Shift;
      case NamedKey::Alt:
        return ToolKey::Alt;
      case NamedKey::Meta:
        return ToolKey::Super;
      case NamedKey::Return:
        return ToolKey::Return;
      case NamedKey::Insert:
        return ToolKey::Insert;
    }
  }
  if (std::get<KeyCode>(key) == kToolLayoutV) return ToolKey::V;
  return make_error("key code " + std::to_string(std::get<KeyCode>(key)) +
                    " has no name for the typing tool");
}

constexpr std::string_view kNoTypingTool =
    "no typing tool works in this Wayland session: install wtype (sway and other wlroots compositors), "
    "kwtype (KDE Plasma), or dotool or ydotool with write access to /dev/uinput";

constexpr std::string_view kNoChordTool =
    "no typing tool can send key chords in this Wayland session: install dotool or ydotool with write access "
    "to /dev/uinput";

class ToolSimulator : public platform::input::InputSimulator {
 public:
  ToolSimulator(std::optional<TypingTool> tool, std::optional<TypingTool> chord_tool, std::string path,
                std::unique_ptr<platform::input::InputSimulator> keys, bool keys_type, ToolWait wait)
      : tool_(tool),
        chord_tool_(chord_tool),
        path_(std::move(path)),
        keys_(std::move(keys)),
        keys_type_(keys_type),
        wait_(or_sleep(std::move(wait))) {}

  // Trace for Ctrl+V through a tool: Control press gives held_ 1, V press 2, V release folds into
  // a click and brings it back to 1, Control release gives 0. Then Control press, V click and
  // Control release are sent in one run. A lone click never raises held_ and is sent at once.
  Status key(SimKey key, Direction direction) override {
    // A compositor keyboard takes each event as it comes, so nothing is gathered and pending_ and
    // held_ stay untouched.
    if (keys_) return keys_->key(key, direction);
    if (!chord_tool_) return make_error(std::string(kNoChordTool));
    auto named = tool_key(key);
    if (!named) return std::move(named).take_error();
    const ToolKeyAction action = direction == Direction::Press     ? ToolKeyAction::Press
                                 : direction == Direction::Release ? ToolKeyAction::Release
                                                                   : ToolKeyAction::Click;
    // A release right after the press of the same key makes it one click: the tools that take a
    // chord as "mod+key" know keys only as clicked.
    if (action == ToolKeyAction::Release && !pending_.empty() && pending_.back().key == *named &&
        pending_.back().action == ToolKeyAction::Press) {
      // The press was counted when it was queued, so folding it must take it out of the count, or
      // the chord would never be sent.
      pending_.back().action = ToolKeyAction::Click;
      --held_;
    } else {
      pending_.push_back({*named, action});
      held_ += action == ToolKeyAction::Press ? 1 : action == ToolKeyAction::Release ? -1 : 0;
    }
    if (held_ > 0) return {};
    // Both fields are reset before the tool runs, so a failed send leaves no keys behind for the
    // next chord; the clear is needed because a moved-from vector has no promised content.
    std::vector<ToolKeyStep> chord = std::move(pending_);
    pending_.clear();
    held_ = 0;
    return send_keys_with_tool(*chord_tool_, chord, path_, wait_);
  }

  Status text(std::string_view utf8) override {
    // Empty text succeeds even when no tool was found.
    if (utf8.empty()) return {};
    // A compositor keyboard may be fit for chords alone; then text still needs tool_.
    if (keys_ && keys_type_) return keys_->text(utf8);
    if (!tool_) return make_error(std::string(kNoTypingTool));
    return type_with_tool(*tool_, std::string(utf8), path_, wait_);
  }

 private:
  std::optional<TypingTool> tool_;        // types text
  std::optional<TypingTool> chord_tool_;  // sends the chords when there is no virtual keyboard
  std::string path_;
  std::unique_ptr<platform::input::InputSimulator> keys_;
  bool keys_type_ = false;            // text goes through keys_ too
  ToolWait wait_;                     // between the looks at a running tool
  std::vector<ToolKeyStep> pending_;  // the keys of the chord being gathered
  int held_ = 0;                      // keys of it pressed and not yet released
};

// A tool types by key name with its own keymap, so the user's layout does not move V.
class ToolLayout : public platform::input::KeyboardLayout {
 public:
  Result<KeyCode> keycode_for(char32_t character) override {
    if (character == U'v') return kToolLayoutV;
    return make_error("the typing tool names only the keys of the paste chords");
  }
};

class ToolPermissions : public platform::permissions::Permissions {
 public:
  // Lets initialize_input_simulator pass its accessibility check, so a missing tool is reported by
  // the factory's own error.
  bool accessibility_granted() override { return true; }
  bool input_monitoring_granted() override { return false; }
};

}  // namespace

std::shared_ptr<platform::permissions::Permissions> typing_tool_permissions() {
  return std::make_shared<ToolPermissions>();
}

TypingSessionFacts typing_session_facts(const platform::session::DesktopSession& session) {
  TypingSessionFacts facts;
  facts.wayland = session.on_wayland();
  facts.virtual_keyboard = session.virtual_keyboard;
  // Matches anywhere in the string, so KDE inside a longer desktop list counts too.
  facts.kde = session.current_desktop.find("KDE") != std::string::npos;
  facts.uinput = ::access("/dev/uinput", W_OK) == 0;
  // ydotoold 0.1.8 listens here.
  facts.ydotoold = ::access("/tmp/.ydotool_socket", W_OK) == 0;
  facts.x_server = !session.x_display.empty();
  return facts;
}

CompositorKeyRoute compositor_key_route(const platform::session::DesktopSession& session) {
  if (!session.on_wayland()) return CompositorKeyRoute::None;
  if (session.virtual_keyboard) return CompositorKeyRoute::VirtualKeyboard;
  // KWin announces its fake input only to the programs it grants it.
  if (session.fake_input) return CompositorKeyRoute::KwinFakeInput;
  return CompositorKeyRoute::None;
}

DeliveryRoutes delivery_routes(const platform::session::DesktopSession& session, const std::string& path) {
  if (!session.on_wayland()) return {"xtest", "xtest"};
  const TypingSessionFacts facts = typing_session_facts(session);
  const auto name = [](std::optional<TypingTool> tool) {
    return tool ? std::string(stored_name(*tool)) : "";
  };
  switch (compositor_key_route(session)) {
    case CompositorKeyRoute::VirtualKeyboard:
      // Reported as keys only: typing still names a tool, and is empty when none is found.
      return {name(pick_typing_tool(facts, path)), "virtual_keyboard"};
    case CompositorKeyRoute::KwinFakeInput:
      return {"kwin_fake_input", "kwin_fake_input"};
    case CompositorKeyRoute::None:
      break;
  }
  return {name(pick_typing_tool(facts, path)), name(pick_typing_tool(facts, path, true))};
}

std::unique_ptr<platform::input::InputSimulator> create_tool_simulator(
    std::optional<TypingTool> tool, std::string path, std::unique_ptr<platform::input::InputSimulator> keys,
    bool keys_type, ToolWait wait) {
  return std::make_unique<ToolSimulator>(tool, tool, std::move(path), std::move(keys), keys_type,
                                         std::move(wait));
}

platform::input::InputBackend typing_tool_input_backend(const platform::session::DesktopSession& session,
                                                        CompositorKeys keys, ToolWait wait) {
  platform::input::InputBackend backend;
  const TypingSessionFacts facts = typing_session_facts(session);
  auto make_keys = keys.backend.create_simulator;
  // The lambda owns copies of all it uses, so it can outlive session and keys. PATH is read at
  // each call, but the facts stay as they were when the backend was built.
  backend.create_simulator = [facts, make_keys, name = keys.name, types = keys.types,
                              wait]() -> Result<std::unique_ptr<platform::input::InputSimulator>> {
    const std::string path = current_path();
    const auto tool = pick_typing_tool(facts, path);
    std::unique_ptr<platform::input::InputSimulator> key_simulator;
    if (make_keys) {
      auto made = make_keys();
      if (made) {
        key_simulator = std::move(made).value();
      } else {
        // Not fatal by itself: the check below fails only when there is no tool either.
        LOG_WARN(kTarget, "No {} for the paste chords: {}", name, made.error());
      }
    }
    if (!tool && !key_simulator) return make_error(std::string(kNoTypingTool));
    // The types flag alone is not enough, since making the compositor keyboard may have failed
    // above.
    const bool keys_type = key_simulator && types;
    if (keys_type) {
      LOG_INFO(kTarget, "Typing goes through {} in this Wayland session", name);
    } else if (tool) {
      LOG_INFO(kTarget, "Typing goes through {} in this Wayland session", stored_name(*tool));
    } else {
      LOG_WARN(kTarget, "Typing is not possible: {}", kNoTypingTool);
    }
    // Without key_simulator the check above has made sure that tool is set, so the dereference
    // holds.
    LOG_INFO(kTarget, "Paste chords go through {} in this Wayland session",
             key_simulator ? name : std::string(stored_name(*tool)));
    return create_tool_simulator(tool, path, std::move(key_simulator), keys_type, wait);
  };
  if (keys.backend.create_simulator && keys.backend.layout) {
    backend.layout = keys.backend.layout;
    backend.fallback_v_keycode = keys.backend.fallback_v_keycode;
  } else {
    // When keys lacks a simulator factory or a layout, the code is fixed at kToolLayoutV, the one
    // raw code tool_key can name.
    backend.layout = std::make_shared<ToolLayout>();
    backend.fallback_v_keycode = kToolLayoutV;
  }
  return backend;
}

}  // namespace parlen
