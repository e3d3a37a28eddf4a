/*
 * Registers and removes bindings with the service the session offers: the ShortcutPortal when one
 * is managed, else the GlobalShortcutService. On registration a text passes
 * validate_service_shortcut and then parse_service_shortcut before either service is asked, and
 * failures are logged and returned as a Status. Presses from the GlobalShortcutService come back
 * through on_service_shortcut_event to handle_shortcut_event, while the portal's go through the
 * callbacks of portal_bindings. init_service_shortcuts registers the start-up bindings the same
 * way.
 */
#include "src/shortcut/shell_service.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/keys/global_shortcuts.h"
#include "src/settings/defaults.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/handler.h"
#include "src/shortcut/held_shortcuts.h"
#include "src/shortcut/portal_bindings.h"
#include "src/shortcut/shortcut_support.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::shortcut::shell_service";

using platform::keys::GlobalShortcutService;
using platform::keys::ServiceShortcut;
using platform::keys::ShortcutPortal;
using platform::keys::ShortcutProvider;
using platform::keys::ShortcutState;

constexpr std::string_view kNoGlobalShortcuts =
    "this Wayland session offers no global shortcuts; bind the command line in the desktop's shortcut "
    "settings";

std::string trimmed_lower(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n\v\f");
  size_t end = text.find_last_not_of(" \t\r\n\v\f");
  std::string out =
      begin == std::string_view::npos ? std::string() : std::string(text.substr(begin, end - begin + 1));
  // std::tolower is undefined for negative values other than EOF, which a plain char of non-ASCII
  // text can hold, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::shared_ptr<GlobalShortcutService> service(AppHandle& app) {
  return app.try_state<GlobalShortcutService>();
}

void on_service_shortcut_event(AppHandle& app, const std::string& binding_id, const ServiceShortcut& captured,
                               const ServiceShortcut& notified, ShortcutState state) {
  if (!(notified == captured)) return;
  std::string text = platform::keys::render_service_shortcut(notified);
  bool pressed = state == ShortcutState::Pressed;
  LOG_DEBUG(kTarget, "Shortcut '{}' ({}) {}", binding_id, text, pressed ? "Pressed" : "Released");
  handle_shortcut_event(app, binding_id, text, pressed);
}

}  // namespace

// Checks the words alone, without parsing keys: the text has to be non-blank, free of fn and hold
// at least one part that isn't a modifier word. "Ctrl + Shift" splits into ctrl and shift and is
// refused; "Ctrl+Space" passes because space isn't in kModifierWords.
Status validate_service_shortcut(std::string_view text) {
  if (trimmed_lower(text).empty()) return make_error("Shortcut cannot be empty");
  static const std::vector<std::string_view> kModifierWords = {
      "alt", "cmd", "win", "ctrl", "meta", "shift", "super", "option", "control", "command", "windows"};
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    parts.push_back(trimmed_lower(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (const std::string& part : parts)
    if (part == "fn" || part == "function")
      return make_error("The fn key is not supported by the shell's global shortcuts");
  // An empty part, as after the plus in "ctrl+", isn't a modifier word either, so such a text gets
  // past this test and is left to parse_service_shortcut.
  bool only_modifiers = std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
    return std::find(kModifierWords.begin(), kModifierWords.end(), part) != kModifierWords.end();
  });
  if (only_modifiers)
    return make_error(
        "Shortcuts of the shell's global-shortcut service must include a main key (letter, number, F-key, "
        "etc.) "
        "in addition to modifiers");
  return {};
}

Status register_service_shortcut(AppHandle& app, const ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  if (Status valid = validate_service_shortcut(text); !valid) {
    LOG_WARN(kTarget, "Invalid shortcut '{}': {}", text, valid.error());
    return valid;
  }
  auto shortcut = platform::keys::parse_service_shortcut(text);
  if (!shortcut) {
    std::string error = "Failed to parse shortcut '" + text + "': " + shortcut.error();
    LOG_ERROR(kTarget, "{}", error);
    return make_error(error);
  }
  // The portal comes first, and unregister_service_shortcut chooses in the same order: a binding
  // has to be removed from the service that took it.
  if (auto portal = app.try_state<ShortcutPortal>()) {
    if (Status armed = arm_portal_binding(app, *portal, binding); !armed) {
      std::string error = "Couldn't register shortcut '" + text + "': " + armed.error();
      LOG_ERROR(kTarget, "{}", error);
      return make_error(error);
    }
    return {};
  }
  auto shortcuts = service(app);
  // With provider None the session itself is the cause, and the message tells the user what to do
  // instead; with another provider only the service is missing.
  if (!shortcuts) {
    std::string error = "Couldn't register shortcut '" + text + "': " +
                        (shortcut_provider(app) == ShortcutProvider::None
                             ? std::string(kNoGlobalShortcuts)
                             : std::string("the global-shortcut service is not available"));
    LOG_ERROR(kTarget, "{}", error);
    return make_error(error);
  }
  // Two bindings can't share a combination here, and registering a binding again without removing
  // it first is refused the same way. The portal path above makes no such check, as it goes by
  // binding id.
  if (shortcuts->is_registered(*shortcut)) {
    std::string error = "Shortcut '" + text + "' is already in use";
    LOG_WARN(kTarget, "{}", error);
    return make_error(error);
  }
  ServiceShortcut captured = *shortcut;
  // The callback owns copies of the id and the combination, since binding may be gone when a key
  // is pressed; app is held by reference and has to outlive the registration.
  Status registered = shortcuts->register_shortcut(
      captured, [&app, id = binding.id, captured](const ServiceShortcut& notified, ShortcutState state) {
        on_service_shortcut_event(app, id, captured, notified, state);
      });
  if (!registered) {
    std::string error = "Couldn't register shortcut '" + text + "': " + registered.error();
    LOG_ERROR(kTarget, "{}", error);
    return make_error(error);
  }
  return {};
}

Status unregister_service_shortcut(AppHandle& app, const ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  auto shortcut = platform::keys::parse_service_shortcut(text);
  if (!shortcut) {
    std::string error = "Failed to parse shortcut '" + text + "' for unregistration: " + shortcut.error();
    LOG_ERROR(kTarget, "{}", error);
    return make_error(error);
  }
  // The service removes by combination and the portal by binding id, so binding must still carry
  // the text it was registered with: after a change from "ctrl+a" to "ctrl+b", the old
  // registration goes away only with a binding that says "ctrl+a".
  auto shortcuts = service(app);
  auto portal = app.try_state<ShortcutPortal>();
  Status removed = portal      ? disarm_portal_binding(app, binding)
                   : shortcuts ? shortcuts->unregister_shortcut(*shortcut)
                               : Status(make_error("the global-shortcut service is not available"));
  if (!removed) {
    std::string error = "Failed to unregister shortcut '" + text + "': " + removed.error();
    LOG_ERROR(kTarget, "{}", error);
    return make_error(error);
  }
  return {};
}

void init_service_shortcuts(AppHandle& app) {
  // Returns before the loop, so no binding is tried or passed to note_service_registration.
  if (shortcut_provider(app) == ShortcutProvider::None) {
    LOG_WARN(kTarget,
             "No global shortcuts in this Wayland session: the desktop portal offers none. Bind '{}' in the "
             "desktop's keyboard shortcut settings to start and stop a dictation, and '{}' to cancel one",
             command_line_for("transcribe"), command_line_for("cancel"));
    return;
  }
  std::map<std::string, ShortcutBinding> defaults = build_default_settings().bindings;
  AppSettings settings = get_settings(app);
  for (const auto& [id, default_binding] : defaults) {
    // With the portal, cancel is still part of the first bind through all_shortcuts; it just isn't
    // armed here.
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !settings.post_process_enabled) continue;
    auto stored = settings.bindings.find(id);
    const ShortcutBinding& binding = stored != settings.bindings.end() ? stored->second : default_binding;
    Status registered = register_service_shortcut(app, binding);
    note_service_registration(app, id, binding.current_binding, registered);
    if (!registered)
      LOG_ERROR(kTarget, "Failed to register shortcut {} during init: {}", id, registered.error());
  }
}

}  // namespace parlen
