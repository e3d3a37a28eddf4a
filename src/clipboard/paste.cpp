/*
 * Turns the received transcript into its final text, then sends it by the one route that the
 * settings resolve to. The settings are loaded once and passed down, and one wait function, built
 * for the call, serves the delays here and is handed to the helpers that need it. Simulator access
 * goes through with_simulator, which takes the lock separately for each use. A delivery that fails
 * returns before the submit key and the final clipboard copy. The borrowed clipboard and PRIMARY
 * selection are handed back before the function returns the paste's result.
 */
#include "src/clipboard/paste.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/delivered_text.h"
#include "src/clipboard/auto_paste_method.h"
#include "src/clipboard/chords.h"
#include "src/clipboard/clipboard_snapshot.h"
#include "src/clipboard/external_program.h"
#include "src/clipboard/typing_tools.h"
#include "src/input/input_simulator_state.h"
#include "src/paste_tx/reliable_paste.h"
#include "src/settings/enum_names.h"
#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::clipboard";

// Waits with the main loop running when a clipboard is there to serve.
ChordWait serving_wait(AppHandle& app) {
  // The clipboard is captured by value, so the returned wait does not depend on this function's
  // locals. A zero or negative delay returns at once, without running the main loop.
  auto clipboard = clipboard_service(app);
  return [clipboard](std::chrono::milliseconds duration) {
    if (duration.count() <= 0) return;
    if (clipboard) {
      clipboard->wait_serving(duration);
    } else {
      std::this_thread::sleep_for(duration);
    }
  };
}

// Runs `step` with the simulator locked, or says why it cannot.
template <class Step>
Status with_simulator(AppHandle& app, Step&& step) {
  auto state = app.try_state<InputSimulatorState>();
  if (!state || !state->simulator) return make_error(std::string(kSimulatorNotInitialized));
  std::lock_guard lock(state->mutex);
  return step(*state->simulator);
}

// "auto" types with our own simulator (XTest on X11); a chosen tool runs instead of it. A
// newline typed is Return, which a terminal runs: it is typed as a space unless the user asked
// for line breaks as Enter.
Status type_directly(AppHandle& app, std::string text, const AppSettings& settings, const ChordWait& wait) {
  // One character replaces one character, so "a\nb" becomes "a b" and the length stays the same.
  // This happens before the tool is chosen, so it holds for outside tools as well as for the
  // simulator.
  if (!settings.type_newlines) std::replace(text.begin(), text.end(), '\n', ' ');
  const TypingTool tool = settings.typing_tool;
  if (tool != TypingTool::Auto) {
    // getenv gives null when PATH is unset; an empty string stands in for it below, and
    // type_with_tool then reports the tool as not found.
    const char* path = std::getenv("PATH");
    LOG_INFO(kTarget, "Typing with {}", stored_name(tool));
    return type_with_tool(tool, text, path ? path : "", wait);
  }
  return with_simulator(app, [&](platform::input::InputSimulator& simulator) -> Status {
    if (Status typed = simulator.text(text); !typed)
      return make_error("Failed to send text directly: " + typed.error());
    return {};
  });
}

Status plain_clipboard_paste(AppHandle& app, PasteMethod method, const std::string& text,
                             const AppSettings& settings, const ChordWait& wait) {
  // The snapshot has to come before the write, or it would hold the transcript instead of the
  // user's content. If the write fails, the function returns without sending a chord.
  ClipboardSnapshot snapshot = take_clipboard_snapshot(app);
  if (Status written = write_clipboard_text(app, text); !written) return written;
  wait(std::chrono::milliseconds(settings.paste_delay_ms));
  Status chord = with_simulator(app, [&](platform::input::InputSimulator& simulator) {
    return send_paste_chord(app, method, simulator, wait);
  });
  // The target reads the clipboard only after it handles the chord, so restoring too early would
  // make it paste the old content. The chord's result is held until the end so that the clipboard
  // is restored even when the chord failed.
  wait(std::chrono::milliseconds(settings.paste_delay_after_ms));
  restore_clipboard_snapshot(app, std::move(snapshot));
  return chord;
}

}  // namespace

Status paste_transcript(std::string received, AppHandle& app) {
  std::string text = deliverable_text(received);
  AppSettings settings = load_stored_settings(app);
  LOG_INFO(kTarget, "Using paste method: {}, delay before: {}ms, delay after: {}ms",
           debug_name(settings.paste_method), settings.paste_delay_ms, settings.paste_delay_after_ms);
  // Added before any route is taken, so "done" is typed, pasted, passed to the script or left on
  // the clipboard as "done ".
  if (settings.append_trailing_space) text += ' ';
  ChordWait wait = serving_wait(app);

  bool submit = settings.auto_submit;
  const PasteMethod method = resolve_paste_method(app, settings.paste_method);
  switch (method) {
    case PasteMethod::None:
      LOG_INFO(kTarget, "PasteMethod::None selected - skipping paste action");
      // With nothing delivered, a submit key would act on whatever the target already holds. The
      // clipboard copy at the end still applies to this method.
      submit = false;
      break;
    case PasteMethod::Direct:
      if (Status typed = type_directly(app, text, settings, wait); !typed) return typed;
      break;
    case PasteMethod::ExternalScript: {
      const auto& path = settings.external_script_path;
      if (!path || path->empty()) return make_error("External script path is not configured");
      LOG_INFO(kTarget, "Pasting via external script: {}", *path);
      if (Status ran = run_external_paste_program(*path, text, wait); !ran) return ran;
      break;
    }
    case PasteMethod::Auto:  // resolved above; never reached
    case PasteMethod::CtrlV:
    case PasteMethod::ShiftInsert:
    case PasteMethod::CtrlShiftV: {
      // X terminals paste the PRIMARY selection on Shift+Insert; what it held comes back after
      // the paste, as the clipboard's does.
      std::optional<SelectionSnapshot> primary;
      // Only Shift+Insert borrows the selection; for the other chords the optional stays empty and
      // the restores below do nothing.
      if (method == PasteMethod::ShiftInsert) primary = borrow_selection(app, text);
      if (settings.reliable_paste) {
        Status reliable = with_simulator(app, [&](platform::input::InputSimulator& simulator) {
          return try_reliable_paste(method, text, settings, app, simulator);
        });
        // A reliable paste ends the whole function here, so the submit step and the clipboard copy
        // below run only for the other routes. On failure the selection stays borrowed for the
        // plain paste that follows.
        if (reliable) {
          if (primary) restore_selection_snapshot(app, std::move(*primary));
          return {};
        }
        LOG_WARN(kTarget, "Reliable paste unavailable ({}); falling back to legacy paste", reliable.error());
      }
      Status pasted = plain_clipboard_paste(app, method, text, settings, wait);
      if (primary) restore_selection_snapshot(app, std::move(*primary));
      if (!pasted) return pasted;
      break;
    }
  }

  if (submit) {
    wait(std::chrono::milliseconds(50));
    Status submitted = with_simulator(app, [&](platform::input::InputSimulator& simulator) {
      return send_auto_submit_key(simulator, settings.auto_submit_key);
    });
    // The text has already been delivered, so a failed submit key is only logged; returning an
    // error would report the paste itself as failed.
    if (!submitted) LOG_WARN(kTarget, "Paste succeeded, but auto-submit failed: {}", submitted.error());
  }
  // This must come last: plain_clipboard_paste restores the earlier clipboard content, which would
  // overwrite a copy made sooner. A failed write here becomes the result of the call.
  if (settings.clipboard_handling == ClipboardHandling::CopyToClipboard)
    return write_clipboard_text(app, text);
  return {};
}

}  // namespace parlen
