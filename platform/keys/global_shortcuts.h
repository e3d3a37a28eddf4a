#pragma once
// The desktop shell's global-shortcut service: system-wide key combinations that report
// both their press and their release. The shell registers one in the application's
// managed state; registrations run on the main thread while the caller waits.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "keyhook/key.h"

namespace parlen::platform::keys {

// Modifier bits of a service shortcut. The service knows no sides.
inline constexpr uint32_t kServiceShift = 1;
inline constexpr uint32_t kServiceControl = 2;
inline constexpr uint32_t kServiceAlt = 4;
inline constexpr uint32_t kServiceSuper = 8;

struct ServiceShortcut {
  uint32_t modifiers = 0;
  keyhook::Key key = keyhook::Key::Space;
  // Derived from modifiers and key: texts naming the same combination share it.
  uint32_t id = 0;
  bool operator==(const ServiceShortcut&) const = default;
};

enum class ShortcutState { Pressed, Released };

// The refusal of a combination that another client of the desktop already holds (X answers
// such a grab with BadAccess). Services word it so, and callers recognise it by this text,
// since the user's remedy differs: choose other keys, not wait for the keyboard.
inline constexpr std::string_view kHeldByAnotherClient = "the combination is held by another application";
inline bool refused_as_held(std::string_view error) {
  return error.find(kHeldByAnotherClient) != std::string_view::npos;
}

using ServiceShortcutCallback = std::function<void(const ServiceShortcut&, ShortcutState)>;

// The service's grammar: the hook's binding texts ("option+space", "ctrl+shift+f5"), sided
// modifiers taken for either side. Needs exactly one key that a keyboard can send.
Result<ServiceShortcut> parse_service_shortcut(std::string_view text);
// "shift+control+alt+super+" as present, then the key's name ("alt+Space").
std::string render_service_shortcut(const ServiceShortcut& shortcut);

class GlobalShortcutService {
 public:
  virtual ~GlobalShortcutService() = default;
  virtual bool is_registered(const ServiceShortcut& shortcut) = 0;
  // Fails with the system's refusal (for example a combination another client holds).
  virtual Status register_shortcut(const ServiceShortcut& shortcut, ServiceShortcutCallback callback) = 0;
  virtual Status unregister_shortcut(const ServiceShortcut& shortcut) = 0;
};

}  // namespace parlen::platform::keys
