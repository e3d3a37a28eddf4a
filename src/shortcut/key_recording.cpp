/*
 * Lets the user record a new combination by streaming key events to the pages. Starting suspends
 * the registered bindings, opens a listener and spawns a loop that polls it; stopping ends the
 * loop, drops the listener and resumes the bindings. Both sides work on QuiroKeysState, through
 * atomic flags and through a listener and a binding id with a mutex each. The combination is only
 * reported here, not saved.
 */
#include "src/shortcut/key_recording.h"

#include <cctype>
#include <thread>

#include "keyhook/hotkey.h"
#include "platform/keys/keyboard_hook.h"
#include "src/secure_input/secure_input_state.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/initialize.h"
#include "src/shortcut/quiro_keys.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::shortcut::quiro_keys";
constexpr std::string_view kNotActive = "quiro-keys is not the active keyboard implementation";

// Expects the bindings to be suspended already; on an error the caller resumes them. Listener and
// binding id are in place before the flags are set, so a listener that cannot be created leaves no
// recording marked as active.
Status start_after_suspend(AppHandle& app, QuiroKeysState& state, const std::string& binding_id) {
  if (state.recording_active.load()) return make_error("Already recording");
  auto hook = app.try_state<platform::keys::KeyboardHook>();
  if (!hook || !hook->make_source)
    return make_error("Failed to create keyboard listener: no keyboard hook on this platform");
  auto listener = keyhook::KeyboardListener::create(hook->make_source);
  if (!listener) return make_error("Failed to create keyboard listener: " + listener.error().message());
  {
    std::lock_guard lock(state.recording_listener_mutex);
    state.recording_listener = std::move(listener).value();
  }
  {
    std::lock_guard lock(state.recording_binding_id_mutex);
    state.recording_binding_id = binding_id;
  }
  state.recording_active.store(true);
  // Must be true before the task starts: the loop tests it first and would otherwise end at once.
  state.loop_running->store(true);
  // The task holds its own share of the flag, so the flag outlives the state object if that goes
  // first.
  app.spawn_detached([&app, running = state.loop_running] { key_recording_loop(app, running); });
  LOG_DEBUG(kTarget, "Started quiro-keys recording mode");
  return {};
}

}  // namespace

EventPayload quiro_keys_event_payload(const keyhook::KeyEvent& event) {
  EventPayload modifiers = EventPayload::array();
  for (const keyhook::ModifierFamily& family : keyhook::kModifierFamilies)
    if (event.modifiers.contains(family.left | family.right)) modifiers.push_back(family.word);
  if (event.modifiers.contains(keyhook::FN)) modifiers.push_back("fn");
  EventPayload out = EventPayload::object();
  out["modifiers"] = modifiers;
  if (event.key) {
    std::string name(keyhook::display_name(*event.key));
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, which a signed char can give.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out["key"] = name;
  } else {
    // An event of modifiers alone sends an explicit null, so the page finds the field in every
    // event.
    out["key"] = nullptr;
  }
  out["is_key_down"] = event.is_key_down;
  keyhook::Hotkey hotkey{event.modifiers, event.key};
  out["hotkey_string"] = keyhook::format_hotkey_string(hotkey);
  return out;
}

Status start_shortcut_recording(AppHandle& app, const std::string& binding_id) {
  if (active_keyboard_implementation(app) != KeyboardImplementation::QuiroKeys)
    return make_error(std::string(kNotActive));
  if (is_secure_input_enabled(app)) {
    // exchange returns the old value, so only the first blocked attempt logs, refreshes the tray
    // and emits; until the flag is cleared, further attempts just get the error.
    if (auto secure = app.try_state<SecureInputState>(); secure && !secure->recorder_blocked.exchange(true)) {
      LOG_WARN("parlen_app_lib::secure_input::imp",
               "SecureInput: shortcut recording attempt blocked — surfacing warning");
      request_tray_refresh(app);
      emit_secure_input_changed(app);
    }
    return make_error("secure-input-active");
  }
  auto state = quiro_keys_state(app);
  if (!state) return make_error("QuiroKeysState not initialized");
  // A second start while recording refuses before touching the bindings, so the running
  // recording keeps them suspended.
  if (state->recording_active.load()) return make_error("Already recording");
  // With the bindings gone, pressing a combination that is already in use can be recorded without
  // also running its action.
  suspend_all_shortcuts(app);
  Status started = start_after_suspend(app, *state, binding_id);
  if (!started) resume_all_shortcuts(app);
  return started;
}

Status stop_shortcut_recording(AppHandle& app) {
  if (active_keyboard_implementation(app) != KeyboardImplementation::QuiroKeys)
    return make_error(std::string(kNotActive));
  auto state = quiro_keys_state(app);
  if (!state) return make_error("QuiroKeysState not initialized");
  // The flags are cleared first so that the loop ends by itself; nothing here waits for it, and a
  // pass under way may still emit the event it has taken.
  state->recording_active.store(false);
  state->loop_running->store(false);
  {
    // The lock keeps the listener from being destroyed while the loop is inside try_recv;
    // afterwards the loop finds it empty and receives nothing.
    std::lock_guard lock(state->recording_listener_mutex);
    state->recording_listener.reset();
  }
  {
    std::lock_guard lock(state->recording_binding_id_mutex);
    state->recording_binding_id.reset();
  }
  LOG_DEBUG(kTarget, "Stopped quiro-keys recording mode");
  // Comes after the listener is dropped, so the resumed bindings and the recording do not both
  // react to the same keys.
  resume_all_shortcuts(app);
  return {};
}

// Runs as a detached task until the flag is cleared or the state is gone.
void key_recording_loop(AppHandle& app, std::shared_ptr<std::atomic<bool>> loop_running) {
  while (loop_running->load()) {
    auto state = quiro_keys_state(app);
    if (!state) break;
    std::optional<keyhook::KeyEvent> event;
    {
      // Held only while fetching, so neither the sleep nor the emit below keeps a stop waiting for
      // the mutex.
      std::lock_guard lock(state->recording_listener_mutex);
      if (state->recording_listener) event = state->recording_listener->try_recv();
    }
    if (!event) {
      // Sleeps only when nothing is queued: a burst of events is passed on without pauses, while
      // an idle loop wakes about every 10 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (Status sent = app.emit("quiro-keys-event", quiro_keys_event_payload(*event)); !sent)
      LOG_ERROR(kTarget, "Failed to emit key event: {}", sent.error());
  }
  LOG_DEBUG(kTarget, "Recording loop ended");
}

}  // namespace parlen
