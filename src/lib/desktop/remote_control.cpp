/*
 * Outside requests become a binding name plus a label for their source, and press hands both to
 * the coordinator, so flags and signals end in the same call. handle_second_instance answers one
 * start and returns, while signal_loop occupies its thread and works through signals in batches.
 */
#include "src/lib/desktop/remote_control.h"

#include <signal.h>

#include <algorithm>

#include "src/lib/desktop/cancel_operation.h"
#include "src/lib/desktop/main_window.h"
#include "src/transcription_coordinator/transcription_coordinator.h"
#include "src/tray/tray.h"
#include "src/utils/log.h"

namespace parlen {

namespace {

constexpr const char* kTarget = "parlen_app_lib::signal_handle";

// One press in toggle mode, exempt from the key debounce: what every outside request sends.
void press(AppHandle& app, std::string_view binding_id, std::string_view hotkey) {
  // A press that finds no coordinator is dropped, not kept for later.
  auto coordinator = app.try_state<TranscriptionCoordinator>();
  if (!coordinator) {
    LOG_WARN(kTarget, "TranscriptionCoordinator not initialized");
    return;
  }
  coordinator->send_to_coordinator(binding_id, hotkey, true, ShortcutActivation::Toggle,
                                   std::chrono::nanoseconds(0), true);
}

}  // namespace

void handle_second_instance(AppHandle& app, const std::vector<std::string>& arguments, const std::string&) {
  // The whole argument must match, so "--cancel=1" is not taken for "--cancel".
  auto has = [&](std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };
  // Only the first match in this order acts: "--cancel --toggle-transcription" toggles and cancels
  // nothing.
  if (has("--toggle-transcription")) {
    press(app, "transcribe", "CLI");
  } else if (has("--toggle-post-process")) {
    press(app, "transcribe_with_post_process", "CLI");
  } else if (has("--cancel")) {
    cancel_current_operation(app);
  } else {
    recreate_tray_icon(app);
    show_main_window(app);
  }
}

void signal_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<SignalWatch> signals) {
  while (auto batch = signals->wait_batch()) {
    // Each entry is one press, so two entries of the same signal toggle twice.
    for (int number : *batch) {
      if (number == SIGUSR1) {
        LOG_DEBUG(kTarget, "Received {}", "SIGUSR1");
        press(*app, "transcribe_with_post_process", "SIGUSR1");
      } else if (number == SIGUSR2) {
        LOG_DEBUG(kTarget, "Received {}", "SIGUSR2");
        press(*app, "transcribe", "SIGUSR2");
      }
    }
  }
}

}  // namespace parlen
