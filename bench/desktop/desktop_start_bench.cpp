// Start-up cost of the desktop application on a private Xvfb display: time from the start
// of the process until its main window is on screen, then until the main page has painted its
// layout (the page logs that from its first animation frame), and resident memory once it is
// idle (the application process alone, and with the web processes it started). No model loaded.
//
//   desktop_start_bench [runs]

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/platform/linux/shell/desktop_session.h"
#include "tests/platform/linux/shell/x11_client.h"

namespace {

using namespace parlen::testing;

// Resident set size in KiB of one process.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The process and every descendant, by parent links in /proc.
long tree_rss_kib(pid_t root) {
  long total = rss_kib(root);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == root) total += tree_rss_kib(std::atoi(name.c_str()));
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  for (int run = 1; run <= runs; ++run) {
    DesktopSession session;
    if (!session.ready()) {
      std::fprintf(stderr, "Xvfb or dbus-daemon did not start\n");
      return 1;
    }
    X11Client x11(session.display());
    const auto started = std::chrono::steady_clock::now();
    const pid_t parlen = session.spawn({PARLEN_EXECUTABLE}, "parlen");
    const bool shown = wait_until([&] {
      auto window = x11.find_window("Parlen");
      return window && x11.is_viewable(*window);
    });
    const double shown_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const auto log_path = session.home() / ".local/share/com.parlen.desktop/logs/parlen.log";
    const bool painted =
        wait_until([&] { return read_file(log_path).find("Main page painted") != std::string::npos; });
    const double painted_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Let the page load and the application settle before measuring memory.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long own = rss_kib(parlen), total = tree_rss_kib(parlen);
    kill(parlen, SIGTERM);
    waitpid(parlen, nullptr, 0);
    if (!shown) {
      std::fprintf(stderr, "run %d: the main window did not appear\n", run);
      return 1;
    }
    if (!painted) {
      std::fprintf(stderr, "run %d: the main page did not paint\n", run);
      return 1;
    }
    std::printf(
        "run %d: window shown after %.0f ms, main page painted %.0f ms later; idle RSS %.1f MiB (with web "
        "processes %.1f MiB)\n",
        run, shown_ms, painted_ms - shown_ms, own / 1024.0, total / 1024.0);
  }
  return 0;
}
