#pragma once
// The action of the two dictation bindings: start begins a recording, stop ends it and hands
// the rest of the dictation to the transcription task. Both run on the coordinator thread;
// neither returns a result (the coordinator judges a start by the recorder's flag).

#include <string>
#include <string_view>

#include "src/app/app_handle.h"
#include "src/shortcut/shortcut_dispatch.h"

namespace parlen {

class TranscribeAction : public ShortcutAction {
 public:
  explicit TranscribeAction(bool post_process) : post_process_(post_process) {}
  void start(AppHandle& app, const std::string& binding_id, const std::string& hotkey) override;
  void stop(AppHandle& app, const std::string& binding_id, const std::string& hotkey) override;
  bool post_process() const { return post_process_; }

 private:
  bool post_process_;
};

// Shows the overlay in `state` on the main thread unless the overlay style is none.
void update_recording_overlay(AppHandle& app, std::string_view state);

enum class StreamWorkKind { Transcribing, Polishing };
// "stream-phase-event" {"phase": "working", "kind": ...} to every window; failures dropped.
void emit_stream_phase(AppHandle& app, StreamWorkKind kind);

// The "error_type" of a recording-error: "microphone_permission_denied", "no_sound_server" (no
// PulseAudio or PipeWire server to ask for a microphone), "no_input_device" or "unknown",
// judged from the error text.
std::string_view classify_recording_error(std::string_view error);

}  // namespace parlen
