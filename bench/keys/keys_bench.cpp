// Key-event-to-handler latency of the own hook, and text delivery time per paste method and
// typing tool, on a private Xvfb and in a headless Wayland session. Prints one line per figure.

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/keys/delivery_report.h"
#include "bench/keys/wayland_delivery.h"
#include "keyhook/hotkey_manager.h"
#include "platform/linux/clipboard/gtk_clipboard.h"
#include "platform/linux/input/xtest_input.h"
#include "platform/linux/keys/x11_event_source.h"
#include "src/clipboard/paste.h"
#include "src/clipboard/typing_tools.h"
#include "src/input/input_simulator_state.h"
#include "src/settings/settings_store.h"
#include "tests/platform/linux/desktop/gtk_test_app.h"
#include "tests/support/x11_focus_client.h"
#include "tests/support/xvfb_session.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace parlen;

// Nearest-rank percentile over a sorted copy; taking the vector by value leaves the caller's order
// alone. With 1000 values, p 0.5 gives 499.5 + 0.5, index 500, and p 0.99 gives 989.51, cut to
// index 989. The list must hold at least one value, because size() - 1 wraps round on an empty
// one.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

void hook_latency(testing_support::XTestKeyboard& keyboard) {
  auto manager = keyhook::HotkeyManager::create(platform::linux_x11::x11_event_source_factory());
  if (!manager) {
    std::printf("hook: %s\n", manager.error().message().c_str());
    return;
  }
  (void)(*manager)->register_hotkey(*keyhook::parse_hotkey("ctrl+f5"));
  // Control stays down for the whole loop, so each F5 press alone completes the registered
  // ctrl+f5.
  keyboard.key(XK_Control_L, true);
  std::vector<double> micros;
  for (int i = 0; i < 1000; ++i) {
    // The clock starts before the key is sent, so the figure includes injecting the key as well as
    // the hook's own work.
    auto start = Clock::now();
    keyboard.key(XK_F5, true);
    // Yielding between polls, rather than sleeping, keeps a timer's granularity out of a figure
    // given in microseconds.
    std::optional<keyhook::HotkeyEvent> event;
    while (!(event = (*manager)->try_recv())) std::this_thread::yield();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // The release brings an event of its own. It is drained here, outside the timed part, or the
    // next pass would take it for the answer to its press.
    keyboard.key(XK_F5, false);
    while (!(event = (*manager)->try_recv())) std::this_thread::yield();
  }
  // The delivery rows run later on the same display, where a Control still held would change the
  // keys they send.
  keyboard.key(XK_Control_L, false);
  std::printf("own hook, key event to hotkey event (1000 presses): median %.0f us, p99 %.0f us\n",
              percentile(micros, 0.5), percentile(micros, 0.99));
}

void delivery_time(const std::filesystem::path& dir) {
  testing_support::GtkTestApp app(InMemoryAppHandle::Options{.data_dir = dir});
  auto clipboard = platform::clipboard::create_gtk_clipboard();
  app.manage<platform::clipboard::Clipboard>(clipboard);
  app.manage(std::make_shared<platform::input::InputBackend>(platform::input::xtest_input_backend()));
  if (!initialize_input_simulator(app)) return;
  testing_support::X11FocusClient client;
  const std::string transcript = parlen::bench::delivery_transcript();

  struct Method {
    const char* name;
    PasteMethod method;
    bool reliable;
    // The default lets the rows that don't name a tool leave the choice to the application.
    TypingTool tool = TypingTool::Auto;
  };
  std::vector<Method> methods = {
      Method{"ctrl_v", PasteMethod::CtrlV, false}, Method{"shift_insert", PasteMethod::ShiftInsert, false},
      Method{"ctrl_shift_v", PasteMethod::CtrlShiftV, false},
      Method{"ctrl_v reliable", PasteMethod::CtrlV, true}, Method{"direct", PasteMethod::Direct, false}};
  const char* path = std::getenv("PATH");
  const std::vector<std::string> tools = available_typing_tools(path ? path : "");
  if (std::ranges::find(tools, "xdotool") != tools.end())
    methods.push_back(Method{"direct xdotool", PasteMethod::Direct, false, TypingTool::Xdotool});
  else
    std::printf("xdotool is not on the PATH: no row for it\n");
  for (const Method& m : methods) {
    // All three settings are written for each row, so nothing carries over from the row before.
    update_settings(app, [&](AppSettings& s) {
      s.paste_method = m.method;
      s.reliable_paste = m.reliable;
      s.typing_tool = m.tool;
    });
    // Emptying the target lets the arrival check compare its whole text with a single transcript.
    client.clear();
    auto start = Clock::now();
    Status pasted = paste_transcript(transcript, app);
    // Both times count from the same start, so the delivered figure includes the time the paste
    // call took.
    double returned = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Only the complete, exact text counts as arrived. If the wait gives up, the clock is still
    // read after it, so a FAILED row shows how long was waited.
    bool arrived = testing_support::pump_until([&] { return client.text() == transcript; });
    double delivered = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    parlen::bench::print_delivery(m.name, delivered, returned, pasted && arrived);
    // The predicate is never true, so this pumps for the full 400 ms and lets work left pending by
    // the paste run before the next row changes the settings.
    testing_support::pump_until([] { return false; }, std::chrono::milliseconds(400));
  }
}

}  // namespace

// The private X server has to be up before GTK opens its display. The Wayland rows come last
// because they overwrite environment variables of this process.
int main() {
  testing_support::XvfbSession xvfb;
  if (!xvfb.ok()) {
    std::printf("%s\n", xvfb.error().c_str());
    return 1;
  }
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  testing_support::XTestKeyboard keyboard;
  hook_latency(keyboard);
  // The process id keeps the directories of simultaneous runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("parlen-keys-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  delivery_time(dir);
  parlen::bench::wayland_delivery_time(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
