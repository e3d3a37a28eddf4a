/*
 * Sets up the shared keyboard simulator and finds the key code for the paste chord. Both functions
 * look up what they need in the AppHandle by type; the first adds the finished simulator to it,
 * while the second changes nothing there and can run without it.
 */
#include "src/input/input_simulator_state.h"

#include "platform/permissions/permissions.h"
#include "src/utils/log.h"

namespace parlen {
namespace {

constexpr std::string_view kTarget = "parlen_app_lib::input::macos";

}  // namespace

Status initialize_input_simulator(AppHandle& app) {
  // A second call succeeds at once and keeps the existing simulator.
  if (app.try_state<InputSimulatorState>()) return {};
  if (auto permissions = app.try_state<platform::permissions::Permissions>();
      permissions && !permissions->accessibility_granted())
    return make_error("Keyboard input cannot be simulated: the X display offers no XTEST extension");
  auto backend = app.try_state<platform::input::InputBackend>();
  if (!backend || !backend->create_simulator)
    return make_error("Keyboard input cannot be simulated on this desktop");
  auto simulator = backend->create_simulator();
  if (!simulator) return make_error("Failed to create the input simulator: " + simulator.error());
  auto state = std::make_shared<InputSimulatorState>();
  state->simulator = std::move(simulator).value();
  // Managed only once the simulator exists, so a failed attempt leaves no state behind and a later
  // call can try again.
  app.manage(state);
  return {};
}

platform::input::KeyCode resolve_cmd_v_keycode(AppHandle& app) {
  auto backend = app.try_state<platform::input::InputBackend>();
  // Without a backend the result is 0, after the warning below.
  platform::input::KeyCode fallback = backend ? backend->fallback_v_keycode : 0;
  std::string reason = "no keyboard layout is available";
  if (backend && backend->layout) {
    auto code = backend->layout->keycode_for(U'v');
    if (code) {
      LOG_DEBUG(kTarget, "Resolved Ctrl+V for the active keyboard layout to keycode {}", *code);
      return *code;
    }
    reason = code.error();
  }
  LOG_WARN(kTarget,
           "Could not resolve Ctrl+V for the active keyboard layout ({}); using US-layout V keycode {}",
           reason, fallback);
  return fallback;
}

}  // namespace parlen
