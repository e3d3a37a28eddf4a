#pragma once
// The messages of the transcription coordinator's channel. Key events of the two dictation
// bindings and the toggles of the command line and the signals are inputs; the cancel path
// and the end of each transcription send the other two kinds.

#include <chrono>
#include <string>

#include "src/settings/settings_types.h"

namespace parlen {

struct CoordinatorInput {
  enum class Kind { Input, Cancel, ProcessingFinished };

  // Input: a key of a dictation binding went down (pressed) or up, or a toggle was requested.
  std::string binding_id;
  std::string hotkey;
  bool pressed = false;
  ShortcutActivation activation = ShortcutActivation::Toggle;
  std::chrono::nanoseconds hold_threshold{0};
  // True for the command-line and signal toggles, whose presses are never debounced.
  bool bypass_debounce = false;

  Kind kind = Kind::Input;
  // Cancel: whether a recording was running when the cancellation began.
  bool recording_was_active = false;

  static CoordinatorInput cancel(bool recording_was_active) {
    CoordinatorInput input;
    input.kind = Kind::Cancel;
    input.recording_was_active = recording_was_active;
    return input;
  }
  static CoordinatorInput processing_finished() {
    CoordinatorInput input;
    input.kind = Kind::ProcessingFinished;
    return input;
  }
};

}  // namespace parlen
