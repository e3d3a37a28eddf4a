/*
 * Keeps the list of refused combinations and tells the pages when it changes. The writers differ
 * only in the change they hand to one shared helper, which compares the list before and after and
 * emits the complete new list. Without the managed state, writes do nothing and reads give an
 * empty list.
 */
#include "src/shortcut/held_shortcuts.h"

#include "platform/keys/global_shortcuts.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::shortcut";

// Applies `change` under the lock and, when the list differs afterwards, tells the pages.
template <class Change>
void update(AppHandle& app, Change&& change) {
  auto state = app.try_state<HeldShortcuts>();
  if (!state) return;
  // A copy taken under the lock lets the event be built and sent without it; a receiver that
  // called held_shortcuts on this thread would otherwise lock the same mutex twice.
  std::vector<HeldShortcut> after;
  {
    std::lock_guard lock(state->mutex);
    const std::map<std::string, std::string> before = state->by_binding;
    change(state->by_binding);
    // The same refusal noted twice sends one event; a refusal of different keys for the same id
    // changes the map and sends another.
    if (before == state->by_binding) return;
    for (const auto& [id, shortcut] : state->by_binding) after.push_back({id, shortcut});
  }
  if (Status sent = app.emit("held-shortcuts-changed", serialize_held_shortcuts(after)); !sent)
    LOG_ERROR(kTarget, "Failed to emit held-shortcuts-changed: {}", sent.error());
}

}  // namespace

void note_service_registration(AppHandle& app, const std::string& binding_id, const std::string& shortcut,
                               const Status& outcome) {
  // The error exists only after a failure, hence the order of the tests. A failure for another
  // reason counts as not held.
  const bool held = !outcome && platform::keys::refused_as_held(outcome.error());
  if (held)
    LOG_WARN(kTarget,
             "Shortcut '{}' for '{}' is held by another application; the user must choose other keys",
             shortcut, binding_id);
  update(app, [&](std::map<std::string, std::string>& list) {
    if (held) {
      list[binding_id] = shortcut;
    } else {
      list.erase(binding_id);
    }
  });
}

void forget_held_shortcut(AppHandle& app, const std::string& binding_id) {
  update(app, [&](std::map<std::string, std::string>& list) { list.erase(binding_id); });
}

// Replacing the map in one change sends at most one event, however many bindings differ.
void replace_held_shortcuts(AppHandle& app, std::map<std::string, std::string> by_binding) {
  update(app, [&](std::map<std::string, std::string>& list) { list = std::move(by_binding); });
}

std::vector<HeldShortcut> held_shortcuts(AppHandle& app) {
  std::vector<HeldShortcut> out;
  auto state = app.try_state<HeldShortcuts>();
  if (!state) return out;
  std::lock_guard lock(state->mutex);
  for (const auto& [id, shortcut] : state->by_binding) out.push_back({id, shortcut});
  return out;
}

EventPayload serialize_held_shortcuts(const std::vector<HeldShortcut>& held) {
  EventPayload out = EventPayload::array();
  for (const HeldShortcut& entry : held)
    out.push_back(EventPayload{{"binding_id", entry.binding_id}, {"shortcut", entry.shortcut}});
  return out;
}

}  // namespace parlen
