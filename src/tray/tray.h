#pragma once
// The tray icon: its dictation state, its synchronisation with the platform tray, its menu's
// events and its visibility. Every request builds the wanted content on the calling thread;
// the newest request wins, and one apply on the main thread touches the platform tray only
// where something changed. Every operation does nothing until create_tray_icon has run.
//
// Threads: set_tray_state, refresh_tray, the failure mark, set_tray_visibility and
// recreate_tray_icon from any thread; create_tray_icon and the menu's events on the main thread.

#include <cstdint>
#include <functional>

#include "src/app/app_handle.h"

namespace parlen {

enum class TrayIconState : uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

// What the menu does beyond the tray itself, supplied by the application.
struct TrayActions {
  std::function<void()> show_main_window;
  std::function<void()> cancel_operation;
  std::function<void()> quit;
  std::function<Status(std::string_view text)> copy_text;
};

// Whether secure input currently blocks shortcuts; registered by the keyboard integration.
struct TraySecureInputProbe {
  std::function<bool()> warning;
};

// Main thread. Builds the icon with the idle image and registers it; fails when the image or
// the icon cannot be made. Needs a platform::tray::TrayHost in the managed state.
Status create_tray_icon(AppHandle& app, TrayActions actions);

void set_tray_state(AppHandle& app, TrayIconState state);
void refresh_tray(AppHandle& app);
// A failure the desktop could not be told of (no notification server): while idle the icon
// shows the warning image and the tooltip names `failure` (a title such as "Transcription
// Failed", never empty), until clear_tray_failure, which the main window's taking the focus calls.
void mark_tray_failure(AppHandle& app, std::string failure);
void clear_tray_failure(AppHandle& app);
void set_tray_visibility(AppHandle& app, bool visible);
void recreate_tray_icon(AppHandle& app);

// Whether the desktop has a tray host that would show the icon; the error says what was looked
// for. Any thread.
Status find_tray_host(AppHandle& app);

// Main thread: one activated menu entry.
void handle_tray_menu_event(AppHandle& app, std::string_view id);

}  // namespace parlen
