#pragma once
// The own-hook shortcut back end: one manager thread owns the keyboard hook's
// HotkeyManager, serves register and unregister requests from a command channel, and hands
// every hotkey event of a registered binding to handle_shortcut_event. The same state
// carries the slots of shortcut recording mode.
//
// Threads: the manager thread (commands, hotkey events, the handler); any requesting
// thread (waits for its reply without a time limit, so nothing that runs on the manager
// thread may request anything of it); the key-recording thread. Locks: each slot has its
// own mutex and none is held while another is taken, except that stopping recording drops
// the listener under its slot lock. command_sender is held only while a command is queued.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/result.h"
#include "keyhook/event_channel.h"
#include "keyhook/hotkey_manager.h"
#include "src/app/app_handle.h"
#include "src/settings/settings_types.h"

namespace parlen {

struct QuiroKeysRegister {
  std::shared_ptr<std::promise<Status>> reply;
  std::string binding_id;
  std::string hotkey;  // the binding's current_binding, as stored
};
struct QuiroKeysUnregister {
  std::shared_ptr<std::promise<Status>> reply;
  std::string binding_id;
};
struct QuiroKeysShutdown {};
using QuiroKeysCommand = std::variant<QuiroKeysRegister, QuiroKeysUnregister, QuiroKeysShutdown>;
using QuiroKeysChannel = keyhook::EventChannel<QuiroKeysCommand>;

struct QuiroKeysState {
  ~QuiroKeysState();

  std::shared_ptr<std::atomic<bool>> loop_running = std::make_shared<std::atomic<bool>>(false);
  std::mutex command_mutex;  // guards command_sender
  std::shared_ptr<QuiroKeysChannel> command_sender;
  std::mutex manager_thread_mutex;  // guards manager_thread
  std::thread manager_thread;
  std::mutex recording_listener_mutex;  // guards recording_listener
  std::unique_ptr<keyhook::KeyboardListener> recording_listener;
  std::mutex recording_binding_id_mutex;  // guards recording_binding_id
  std::optional<std::string> recording_binding_id;
  std::atomic<bool> recording_active{false};
};

// Starts the back end and registers the start-up bindings. Fails, leaving nothing
// running or managed, when the hook cannot start ("Failed to create HotkeyManager: ..."),
// so the caller can fall back to the shell's shortcut service.
Status init_quiro_keys_shortcuts(AppHandle& app);
Status register_quiro_keys_shortcut(QuiroKeysState& state, const ShortcutBinding& binding);
Status unregister_quiro_keys_shortcut(QuiroKeysState& state, const std::string& binding_id);
std::shared_ptr<QuiroKeysState> quiro_keys_state(AppHandle& app);

}  // namespace parlen
