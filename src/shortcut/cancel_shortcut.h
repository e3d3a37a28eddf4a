#pragma once
// The cancel binding belongs to the user's applications except while a recording runs:
// it is registered when a recording starts and taken away when it ends. Both changes run
// as detached tasks, because the end of a recording can be reached from inside the own
// hook's manager thread (its cancel key), which a waiting request would deadlock.

#include "src/app/app_handle.h"

namespace parlen {

void spawn_register_cancel_quiro_keys(AppHandle& app);
void spawn_register_cancel_service(AppHandle& app);
void spawn_unregister_cancel_quiro_keys(AppHandle& app);
void spawn_unregister_cancel_service(AppHandle& app);

// The hand-over when a recording starts: marks the cancel binding active, refreshes the
// secure-input fallback when it is on, and registers the binding with the selected back end.
void hand_over_cancel_shortcut_on_start(AppHandle& app);
// The hand-over when a recording ends (AudioRecordingManager::unregister_cancel_shortcut).
void take_back_cancel_shortcut(AppHandle& app);

}  // namespace parlen
