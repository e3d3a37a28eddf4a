#pragma once
// The keyboard-input simulator behind its lock, created once onboarding is complete. Every
// chord and every typed text holds the lock for its key events; it is not re-entrant.

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/result.h"
#include "platform/input/input_simulator.h"
#include "src/app/app_handle.h"

namespace parlen {

struct InputSimulatorState {
  // Guards simulator. The first lock of any paste: a pending reliable paste's lock and its
  // reads' lock come after it, never before. A chord's wait runs the main loop with this lock
  // held, so a main-thread job that needs it only tries it and comes back later.
  std::mutex mutex;
  std::unique_ptr<platform::input::InputSimulator> simulator;
};

// Creates the simulator from the platform's input backend and manages it; fails when the
// desktop cannot be driven.
Status initialize_input_simulator(AppHandle& app);

// The key code of "v" in the active layout, for the paste chords; the reference layout's
// code (with a warning naming the reason) when the layout cannot tell.
platform::input::KeyCode resolve_cmd_v_keycode(AppHandle& app);

inline constexpr std::string_view kSimulatorNotInitialized = "Input simulator state is not initialized";

}  // namespace parlen
