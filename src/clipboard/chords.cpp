/*
 * Sends key chords as lists of steps that one runner plays in order on the simulator. A paste
 * chord presses its modifiers, clicks the key, holds, and releases the modifiers in reverse order;
 * the submit key is built from the same steps without a hold. A dispatcher maps the paste method
 * to its chord.
 */
#include "src/clipboard/chords.h"

#include <string>
#include <vector>

#include "src/input/input_simulator_state.h"

namespace parlen {
namespace {

using platform::input::Direction;
using platform::input::InputSimulator;
using platform::input::NamedKey;
using platform::input::SimKey;

constexpr std::chrono::milliseconds kChordHold{100};

struct Step {
  SimKey key;
  Direction direction;
  // Must contain "{}": run looks up its position to replace it, and for a text without it
  // std::string::replace would throw out_of_range.
  const char* failure;  // "{}" takes the simulator's error
  bool hold_after = false;
};

Status run(InputSimulator& simulator, const std::vector<Step>& steps, const ChordWait& wait) {
  for (const Step& step : steps) {
    if (Status done = simulator.key(step.key, step.direction); !done) {
      std::string message = step.failure;
      message.replace(message.find("{}"), 2, done.error());
      return make_error(message);
    }
    // An empty wait skips the hold; send_auto_submit_key relies on this when it passes nullptr.
    if (step.hold_after && wait) wait(kChordHold);
  }
  return {};
}

}  // namespace

Status send_ctrl_v_chord(AppHandle& app, InputSimulator& simulator, const ChordWait& wait) {
  // Looked up on each call, before the first key goes out.
  platform::input::KeyCode v = resolve_cmd_v_keycode(app);
  return run(simulator,
             {{NamedKey::Control, Direction::Press, "Failed to press modifier key: {}"},
              {v, Direction::Click, "Failed to click V key: {}", true},
              {NamedKey::Control, Direction::Release, "Failed to release modifier key: {}"}},
             wait);
}

Status send_shift_insert_chord(InputSimulator& simulator, const ChordWait& wait) {
  return run(simulator,
             {{NamedKey::Shift, Direction::Press, "Failed to press Shift key: {}"},
              {NamedKey::Insert, Direction::Click, "Failed to click Insert key: {}", true},
              {NamedKey::Shift, Direction::Release, "Failed to release Shift key: {}"}},
             wait);
}

Status send_ctrl_shift_v_chord(AppHandle& app, InputSimulator& simulator, const ChordWait& wait) {
  platform::input::KeyCode v = resolve_cmd_v_keycode(app);
  // The hold belongs to the V step, so both modifiers stay down through the 100 ms wait, and the
  // releases then undo the presses in reverse.
  return run(simulator,
             {{NamedKey::Control, Direction::Press, "Failed to press modifier key: {}"},
              {NamedKey::Shift, Direction::Press, "Failed to press Shift key: {}"},
              {v, Direction::Click, "Failed to click V key: {}", true},
              {NamedKey::Shift, Direction::Release, "Failed to release Shift key: {}"},
              {NamedKey::Control, Direction::Release, "Failed to release modifier key: {}"}},
             wait);
}

Status send_auto_submit_key(InputSimulator& simulator, AutoSubmitKey key) {
  std::vector<Step> steps;
  // Appends the inner steps between a press and a release. For CtrlEnter the list becomes Control
  // press, Return press, Return release, Control release.
  auto modifier = [&](NamedKey named, const char* press, const char* release, std::vector<Step> inner) {
    steps.push_back({named, Direction::Press, press});
    steps.insert(steps.end(), inner.begin(), inner.end());
    steps.push_back({named, Direction::Release, release});
  };
  std::vector<Step> enter = {{NamedKey::Return, Direction::Press, "Failed to press Return key: {}"},
                             {NamedKey::Return, Direction::Release, "Failed to release Return key: {}"}};
  // A value outside these cases would leave the list empty, and run reports success for an empty
  // list without sending a key.
  switch (key) {
    case AutoSubmitKey::Enter:
      steps = enter;
      break;
    case AutoSubmitKey::CtrlEnter:
      modifier(NamedKey::Control, "Failed to press Control key: {}", "Failed to release Control key: {}",
               enter);
      break;
    case AutoSubmitKey::CmdEnter:
      modifier(NamedKey::Meta, "Failed to press Meta/Cmd key: {}", "Failed to release Meta/Cmd key: {}",
               enter);
      break;
  }
  return run(simulator, steps, nullptr);
}

Status send_paste_chord(AppHandle& app, PasteMethod method, InputSimulator& simulator,
                        const ChordWait& wait) {
  switch (method) {
    case PasteMethod::ShiftInsert:
      return send_shift_insert_chord(simulator, wait);
    case PasteMethod::CtrlShiftV:
      return send_ctrl_shift_v_chord(app, simulator, wait);
    // Takes CtrlV and the remaining methods too, so Auto would go out as Ctrl+V. For the focused
    // window to count, resolve_paste_method has to run first.
    default:
      return send_ctrl_v_chord(app, simulator, wait);
  }
}

}  // namespace parlen
