#pragma once
// Secure keyboard input on this desktop: another client holding the whole keyboard (a
// password prompt's grab), which keeps every key from our hook and our shortcuts. The
// application registers one probe in its managed state.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace parlen::platform::secure_input {

struct SecureInputHolder {
  std::string name;
  int32_t pid = 0;
};

class SecureInputProbe {
 public:
  virtual ~SecureInputProbe() = default;
  // Whether another client holds the keyboard now. Grabs of this process never count.
  virtual bool is_secure_input_enabled() = 0;
  // Who holds it, when the desktop can tell (X11 cannot).
  virtual std::optional<SecureInputHolder> find_holder() = 0;
  // False where the desktop has no such thing to probe: under Wayland no client can grab the
  // whole keyboard, and none sees another's keys.
  virtual bool applicable() const { return true; }
};

// The probe of a desktop without secure input: never enabled, never held.
class NotApplicableProbe : public SecureInputProbe {
 public:
  bool is_secure_input_enabled() override { return false; }
  std::optional<SecureInputHolder> find_holder() override { return std::nullopt; }
  bool applicable() const override { return false; }
};

// Keyboard grabs this process holds itself (a consumed hotkey's active grab, a menu's
// grab); the probe answers its previous answer while any is held.
class OwnKeyboardGrabs {
 public:
  static void hold() { count().fetch_add(1); }
  static void release() { count().fetch_sub(1); }
  static bool any() { return count().load() > 0; }

 private:
  static std::atomic<int>& count() {
    static std::atomic<int> held{0};
    return held;
  }
};

}  // namespace parlen::platform::secure_input
