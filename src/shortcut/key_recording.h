#pragma once
// Shortcut recording for the settings page: every binding is suspended, a raw keyboard
// listener of the own hook reports every key as "quiro-keys-event" until the page ends the
// mode. The listener consumes nothing.

#include <atomic>
#include <memory>

#include "base/result.h"
#include "keyhook/key_event.h"
#include "src/app/app_handle.h"

namespace parlen {

Status start_shortcut_recording(AppHandle& app, const std::string& binding_id);
Status stop_shortcut_recording(AppHandle& app);
// Body of the key-recording thread.
void key_recording_loop(AppHandle& app, std::shared_ptr<std::atomic<bool>> loop_running);

// The payload of "quiro-keys-event" for one raw event.
EventPayload quiro_keys_event_payload(const keyhook::KeyEvent& event);

}  // namespace parlen
