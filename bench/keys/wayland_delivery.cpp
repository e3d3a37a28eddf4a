/*
 * Times text delivery into a GTK entry running as a child process under a headless sway. The
 * compositor comes first, then its environment is copied into this process, and only then are the
 * session detected and the clipboard and input backend set up from it. The entry reports back
 * through two files, one for its text and one for its focus, which are polled here. Once it has
 * the keyboard, each paste method runs in turn against the same entry, and its row is printed when
 * the file holds the expected text.
 */
#include "bench/keys/wayland_delivery.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/keys/delivery_report.h"
#include "platform/linux/clipboard/wl_clipboard.h"
#include "platform/linux/session/session_probe.h"
#include "src/clipboard/paste.h"
#include "src/desktop_input_backend.h"
#include "src/input/input_simulator_state.h"
#include "src/settings/settings_store.h"
#include "tests/platform/linux/desktop/gtk_test_app.h"
#include "tests/platform/linux/headless_sway.h"
#include "tests/platform/linux/shell/desktop_session.h"

namespace parlen::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A file that doesn't exist yet reads as an empty string, so callers can poll for it before the
// client has written anything.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls about once a millisecond, which also bounds how finely a delivery time is resolved. The
// last call to done() catches a change made during the final sleep, and means that even a zero
// limit checks once.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

void deliver_each_method(AppHandle& app, const fs::path& text_file) {
  const std::string transcript = delivery_transcript();
  struct Method {
    const char* name;
    PasteMethod method;
  };
  // The expected text grows with each method: 500 characters for the first, 1000 for the second.
  // The second row can therefore match only if the first transcript is in the entry too.
  std::string expected;  // the entry keeps what each method typed
  for (Method m :
       {Method{"wayland ctrl_v", PasteMethod::CtrlV}, Method{"wayland direct", PasteMethod::Direct}}) {
    update_settings(app, [&](AppSettings& s) { s.paste_method = m.method; });
    expected += transcript;
    const auto start = Clock::now();
    const Status pasted = paste_transcript(transcript, app);
    const double returned = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A method whose text doesn't arrive costs the full 60 seconds, and its FAILED row shows about
    // that time as delivered.
    const bool arrived =
        wait_until([&] { return read_file(text_file) == expected; }, std::chrono::seconds(60));
    const double delivered = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    print_delivery(m.name, delivered, returned, pasted && arrived);
  }
}

}  // namespace

void wayland_delivery_time(const fs::path& dir) {
  // Declared first so that it is destroyed last: the compositor outlives the desktop session and
  // the app that use it.
  testing::HeadlessSway sway;
  if (!sway.running()) {
    std::printf("wayland: no headless compositor (%s)\n", sway.unavailable().c_str());
    return;
  }
  testing::DesktopSession desktop({.sound_server = false, .x_server = false});
  // This must precede the session detection and the app below, which are meant to see the headless
  // compositor. The values replace existing ones and stay set after the function returns.
  for (const auto& [key, value] : sway.client_environment()) setenv(key.c_str(), value.c_str(), 1);
  const platform::session::DesktopSession session = platform::session::detect_desktop_session();
  const char* path = std::getenv("PATH");
  if (!platform::clipboard::wl_clipboard_available(path ? path : "")) {
    std::printf("wayland: wl-copy and wl-paste are not on the PATH\n");
    return;
  }
  testing_support::GtkTestApp app(InMemoryAppHandle::Options{.data_dir = dir / "wayland"});
  app.manage<platform::clipboard::Clipboard>(platform::clipboard::create_wl_clipboard());
  app.manage(std::make_shared<platform::input::InputBackend>(desktop_input_backend(session)));
  if (!initialize_input_simulator(app)) {
    std::printf("wayland: no input simulator\n");
    return;
  }
  // The entry the text is typed into: it writes its text to one file on every change and
  // "focused" to the other once it has the keyboard.
  const fs::path text_file = desktop.root() / "text", focus_file = desktop.root() / "focus";
  // The returns above all happen before this spawn, so they leave no child behind to be reaped.
  const pid_t client = desktop.spawn({ENTRY_CLIENT, text_file.string(), focus_file.string()}, "client",
                                     sway.client_environment());
  // Keys sent before the entry has the keyboard would not reach it, so nothing is typed until it
  // reports focus.
  if (wait_until([&] { return read_file(focus_file) == "focused"; }, std::chrono::seconds(30)))
    deliver_each_method(app, text_file);
  else
    std::printf("wayland: the entry never had the keyboard: %s\n",
                read_file(desktop.root() / "client.err").c_str());
  // Reached whether or not the entry got focus. Waiting for the child to exit reaps it and keeps
  // it from outliving the session directory it writes to.
  kill(client, SIGTERM);
  waitpid(client, nullptr, 0);
}

}  // namespace parlen::bench
