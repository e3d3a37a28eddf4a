/*
 * Binds the application's shortcuts in the portal's session once and from then on gates their
 * presses with a set of armed ids. The first registration sends the whole list to the portal;
 * later ones only add or remove an id in PortalBindings, which connect_portal_shortcuts has to
 * have put into the managed state. Presses arrive through the callbacks set there, pass the armed
 * check in on_activation and go on to handle_shortcut_event with the trigger text the portal
 * reports.
 */
#include "src/shortcut/portal_bindings.h"

#include <mutex>
#include <set>

#include "src/settings/defaults.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/handler.h"
#include "src/shortcut/shortcut_support.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

using platform::keys::PortalShortcut;
using platform::keys::PortalTriggers;
using platform::keys::ShortcutPortal;

constexpr std::string_view kTarget = "parlen_app_lib::shortcut::shell_service";

// Which binding ids deliver their presses now. Guarded by `mutex`; the portal's thread reads it
// for every press, registrations write it from command and task threads.
struct PortalBindings {
  std::mutex mutex;
  // Set after the first successful bind and not reset here; a failed bind leaves it false, so the
  // next registration binds again.
  bool bound = false;
  std::set<std::string> armed;
};

std::string joined(const PortalTriggers& triggers) {
  std::string out;
  for (const auto& [id, trigger] : triggers) {
    if (!out.empty()) out += ", ";
    out += id + " = " + (trigger.empty() ? std::string("(none)") : trigger);
  }
  return out;
}

// Every binding the application knows, with the combination stored for it; `registering`
// proposes its own text, which may not be stored yet.
std::vector<PortalShortcut> all_shortcuts(AppHandle& app, const ShortcutBinding& registering) {
  std::map<std::string, ShortcutBinding> bindings = build_default_settings().bindings;
  // Stored bindings lie over the defaults, so an id missing from the store, say cancel, still goes
  // to the portal with its default combination.
  for (const auto& [id, binding] : load_stored_settings(app).bindings) bindings[id] = binding;
  bindings[registering.id] = registering;
  std::vector<PortalShortcut> shortcuts;
  for (const auto& [id, binding] : bindings)
    shortcuts.push_back({id, binding.description, binding.current_binding});
  return shortcuts;
}

void on_activation(AppHandle& app, const std::string& id, bool pressed) {
  auto state = app.try_state<PortalBindings>();
  if (!state) return;
  {
    // The lock ends before the handler runs: arming or disarming from within the handler would
    // otherwise wait for a mutex its own thread holds.
    std::lock_guard lock(state->mutex);
    if (!state->armed.contains(id)) {
      LOG_DEBUG(kTarget, "Portal shortcut '{}' {} while not registered; ignored", id,
                pressed ? "pressed" : "released");
      return;
    }
  }
  // Stays empty when the portal names no trigger for the id; the event is delivered all the same.
  std::string text;
  if (auto portal = app.try_state<ShortcutPortal>()) {
    PortalTriggers triggers = portal->triggers();
    if (auto found = triggers.find(id); found != triggers.end()) text = found->second;
  }
  LOG_DEBUG(kTarget, "Shortcut '{}' ({}) {}", id, text, pressed ? "Pressed" : "Released");
  handle_shortcut_event(app, id, text, pressed);
}

}  // namespace

void connect_portal_shortcuts(AppHandle& app) {
  auto portal = app.try_state<ShortcutPortal>();
  if (!portal || app.try_state<PortalBindings>()) return;
  // Managed before the callbacks are set, since on_activation drops a press that finds no
  // PortalBindings.
  app.manage(std::make_shared<PortalBindings>());
  portal->set_callbacks({
      [&app](const std::string& id, bool pressed) { on_activation(app, id, pressed); },
      [&app](const PortalTriggers& triggers) {
        LOG_INFO(kTarget, "Desktop portal shortcuts: {}", joined(triggers));
        emit_shortcut_service_changed(app);
      },
      // No new bind follows in this run: it would prompt the user again at every registration.
      [](const std::string& problem) {
        LOG_WARN(kTarget, "Global shortcuts through the desktop portal: {}", problem);
      },
  });
}

Status arm_portal_binding(AppHandle& app, ShortcutPortal& portal, const ShortcutBinding& binding) {
  auto state = app.try_state<PortalBindings>();
  if (!state) return make_error("the desktop portal's shortcuts are not set up");
  std::lock_guard lock(state->mutex);
  if (!state->bound) {
    if (Status bound = portal.bind(all_shortcuts(app, binding)); !bound) return bound;
    state->bound = true;
  }
  state->armed.insert(binding.id);
  return {};
}

Status disarm_portal_binding(AppHandle& app, const ShortcutBinding& binding) {
  auto state = app.try_state<PortalBindings>();
  if (!state) return make_error("the desktop portal's shortcuts are not set up");
  std::lock_guard lock(state->mutex);
  // Unlike arming, which may be repeated, a second disarm of the same id is an error.
  if (state->armed.erase(binding.id) == 0) return make_error("the shortcut is not registered");
  return {};
}

}  // namespace parlen
