/*
 * Builds, places, shows and hides the small recording panel. Placement goes from the monitors and
 * the pointer to a pure calculation in logical points, which creating, moving and showing the
 * panel share. Showing raises a session counter; hiding remembers the counter, waits on a detached
 * thread and then returns to the main thread, giving up whenever the counter has moved. The
 * counter is therefore what lets a late hide and a new show overlap without the panel vanishing
 * during a dictation.
 */
#include "src/overlay/overlay.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "src/settings/settings_store.h"
#include "src/utils/log.h"

namespace parlen {

std::atomic<uint64_t> OVERLAY_SESSION{0};
std::atomic<bool> OVERLAY_EVENTS_ENABLED{false};

namespace {

using platform::shell::Monitor;
using platform::shell::Position;
using platform::shell::Shell;
using platform::shell::Size;

constexpr const char* kTarget = "parlen_app_lib::overlay";
constexpr auto kHideDelay = std::chrono::milliseconds(300);

// The result points into the caller's vector, which must outlive it. Right and bottom edges are
// exclusive, so neighbouring monitors do not both claim a pointer: with one 1920 wide at x 0 and
// the next at x 1920, a pointer at 1920 belongs to the second.
const Monitor* target_monitor(const std::vector<Monitor>& monitors, std::optional<Position> pointer) {
  if (pointer) {
    const int x = static_cast<int>(pointer->x), y = static_cast<int>(pointer->y);
    for (const auto& monitor : monitors)
      if (monitor.x <= x && x < monitor.x + monitor.width && monitor.y <= y && y < monitor.y + monitor.height)
        return &monitor;
  }
  for (const auto& monitor : monitors)
    if (monitor.primary) return &monitor;
  return monitors.empty() ? nullptr : &monitors.front();
}

// Compares for equality with the count the hide remembered: a hide that saw 4 is dropped once a
// show has made it 5.
bool newer_show_since(uint64_t session) {
  if (OVERLAY_SESSION.load() == session) return false;
  LOG_DEBUG(kTarget, "Skipping stale overlay hide: a newer session is showing the overlay");
  return true;
}

}  // namespace

std::optional<Position> overlay_position_on(const std::vector<Monitor>& monitors,
                                            std::optional<Position> pointer, OverlayPosition where,
                                            double width, double height) {
  const Monitor* monitor = target_monitor(monitors, pointer);
  if (!monitor) return std::nullopt;
  // Monitor geometry is in device pixels and the panel's size in logical points, so the geometry
  // is divided by the scale. A scale of zero or less counts as 1, which keeps the division
  // defined.
  const double scale = monitor->scale > 0 ? monitor->scale : 1;
  Position position;
  // For a monitor at x 1920, 3840 pixels wide at scale 2, a panel 256 wide gets 960 + (1920 - 256)
  // * 0.5 = 1792.
  position.x = monitor->x / scale + (monitor->width / scale - width) * 0.5;
  if (where == OverlayPosition::Bottom) {
    position.y = (monitor->work_y + monitor->work_height) / scale - height - 15;
  } else {
    position.y = monitor->y / scale + 46;
  }
  return position;
}

std::optional<Position> calculate_overlay_position(AppHandle& app, double width, double height) {
  auto shell = app.try_state<Shell>();
  if (!shell) return std::nullopt;
  std::optional<Position> pointer;
  // Both the source and the function inside it may be missing; the pointer then stays empty and
  // the monitor is chosen without it.
  if (auto source = app.try_state<PointerSource>(); source && source->position) pointer = source->position();
  return overlay_position_on(shell->monitors(), pointer, load_stored_settings(app).overlay_position, width,
                             height);
}

Size overlay_size_for(std::string_view state) {
  return state == "streaming" ? Size{400, 120} : Size{256, 50};
}

void create_recording_overlay(AppHandle& app) {
  auto shell = app.try_state<Shell>();
  if (!shell) return;
  auto position = calculate_overlay_position(app, 256, 50);
  if (!position) return;
  platform::shell::WindowOptions options;
  options.label = std::string(kRecordingOverlayLabel);
  options.title = "Recording";
  options.page = "/src/overlay/index.html";
  options.size = {256, 50};
  options.position = position;
  options.resizable = false;
  options.decorations = false;
  options.focusable = false;
  options.transparent = true;
  options.always_on_top = true;
  options.skip_taskbar = true;
  // The panel is built hidden; show_recording_overlay makes it visible.
  options.visible = false;
  if (auto window = shell->create_window(options); !window) {
    LOG_ERROR(kTarget, "Failed to create recording overlay panel: {}", window.error());
    return;
  }
  // The marker is registered after the window was created, so where creation failed
  // hide_recording_overlay finds no marker and emits nothing.
  app.manage(std::make_shared<RecordingOverlayPanel>());
}

void reposition_recording_overlay(AppHandle& app) {
  auto shell = app.try_state<Shell>();
  if (!shell) return;
  platform::shell::Window* window = shell->window(kRecordingOverlayLabel);
  if (!window) return;
  auto measured = window->inner_size();
  const Size size = measured ? *measured : overlay_size_for("");
  if (auto position = calculate_overlay_position(app, size.width, size.height))
    (void)window->set_position(*position);
}

void show_recording_overlay(AppHandle& app, std::string_view state) {
  auto shell = app.try_state<Shell>();
  if (!shell) return;
  platform::shell::Window* window = shell->window(kRecordingOverlayLabel);
  if (!window) return;
  // Raised before the window is touched, so a hide still waiting out its delay already sees the
  // new session while the panel is being sized and placed. It comes after the window lookup, so a
  // show that finds no panel cancels no hide.
  OVERLAY_SESSION.fetch_add(1);
  using Clock = std::chrono::steady_clock;
  const Size size = overlay_size_for(state);
  auto started = Clock::now();
  (void)window->set_size(size);
  const auto set_size = Clock::now() - started;
  started = Clock::now();
  // Uses the size just asked for, not one read back from the window, so the placement does not
  // depend on the resize having taken effect.
  auto position = calculate_overlay_position(app, size.width, size.height);
  const auto pos_calc = Clock::now() - started;
  started = Clock::now();
  if (position) (void)window->set_position(*position);
  const auto set_pos = position ? Clock::now() - started : Clock::duration::zero();
  started = Clock::now();
  (void)window->show();
  const auto show = Clock::now() - started;
  LOG_DEBUG(kTarget, "overlay '{}': set_size={} pos_calc={} set_pos={} show={}", state,
            std::chrono::duration_cast<std::chrono::microseconds>(set_size),
            std::chrono::duration_cast<std::chrono::microseconds>(pos_calc),
            std::chrono::duration_cast<std::chrono::microseconds>(set_pos),
            std::chrono::duration_cast<std::chrono::microseconds>(show));
  (void)app.emit("show-overlay", EventPayload(std::string(state)));
}

void hide_recording_overlay(AppHandle& app) {
  auto shell = app.try_state<Shell>();
  // Any thread may hide, so the panel's existence is read from its marker, not the shell.
  if (!shell || !app.try_state<RecordingOverlayPanel>()) return;
  // Read before the event goes out and the wait begins, so a show from here on makes the two
  // counts differ.
  const uint64_t session = OVERLAY_SESSION.load();
  (void)app.emit("hide-overlay");
  // The hide waits so that a show right after it (the next dictation) keeps the panel up.
  app.spawn_detached([&app, shell, session] {
    // The sleep is on the detached thread, so neither the caller nor the main loop is held up.
    std::this_thread::sleep_for(kHideDelay);
    if (newer_show_since(session)) return;
    // A show queued behind a busy main loop raises the session only when it runs, which may be
    // after the check above: the hide looks again where it runs, after any show queued before it.
    app.run_on_main_thread([shell, session] {
      if (newer_show_since(session)) return;
      if (auto* window = shell->window(kRecordingOverlayLabel)) (void)window->hide();
    });
  });
}

}  // namespace parlen
