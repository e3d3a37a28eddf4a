#pragma once
// A few seconds of listening to every key and mouse-button event through a plain tap of
// the own hook, counted by kind (never which keys), with whether secure input was on.
// Blocks its caller for the listening time: run it on a worker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "src/app/app_handle.h"

namespace parlen {

struct KeyboardDiagnosticReport {
  bool secure_input_enabled = false;
  std::optional<int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  uint32_t key_down = 0;
  uint32_t key_up = 0;
  uint32_t flags_changed = 0;
  uint32_t mouse = 0;
  uint32_t duration_ms = 0;
};

inline constexpr std::string_view kDiagnosticNotApplicable =
    "not applicable in a Wayland session: no application sees the keys of another there, and no "
    "secure input exists";

// Absent: 10 s; otherwise clamped to 3..30 s.
uint32_t diagnostic_listen_seconds(std::optional<uint32_t> duration_secs);
Result<KeyboardDiagnosticReport> run_keyboard_diagnostic(AppHandle& app,
                                                         std::optional<uint32_t> duration_secs);
EventPayload serialize_keyboard_diagnostic(const KeyboardDiagnosticReport& report);

}  // namespace parlen
