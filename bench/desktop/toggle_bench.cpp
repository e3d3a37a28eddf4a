// The toggle as a compositor's key binding gives it: a second `parlen --toggle-transcription`
// started beside the running application on a private desktop (Xvfb, a session bus, a
// PulseAudio with a null sink, openbox), timed from just before its exec to the running
// instance's log line of the request ("Coordinator received input ... hotkey=CLI"), polled
// every 0.2 ms. Each toggle starts a dictation, which a --cancel ends before the next one (the
// cancel's hand-over is timed the same way). Also: the second process's whole run, exec to exit.
//
//   desktop_toggle_bench [toggles, default 20]
// TOGGLE_BENCH_PARLEN=PROGRAM runs that parlen instead of the build's (an earlier build, for
// before and after in one sitting).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/desktop/log_follower.h"
#include "src/settings/defaults.h"
#include "src/settings/json_form.h"
#include "src/settings/settings_store.h"
#include "tests/platform/linux/shell/desktop_session.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using parlen::testing::DesktopSession;
using parlen::testing::read_file;
using parlen_bench::LogFollower;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A user past onboarding with the default settings (no model is needed to take a request).
void write_settings(const fs::path& data) {
  fs::create_directories(data);
  parlen::AppSettings settings = parlen::build_default_settings();
  settings.onboarding_completed = true;
  settings.show_whats_new_on_update = false;
  nlohmann::json document;
  document[std::string(parlen::kSettingsStoreKey)] = parlen::settings_to_json_value(settings);
  const fs::path file = data / parlen::kSettingsFileName;
  std::ofstream(file) << document.dump(2);
  chmod(file.c_str(), 0600);
}

struct Timing {
  double to_log_ms = -1;  // exec to the running instance's log line
  double run_ms = -1;     // exec to exit
};

// Runs `parlen flag` and times it against the `n`th occurrence of `needle` in the log.
Timing time_request(const DesktopSession& session, const std::string& parlen, const std::string& flag,
                    LogFollower& log, const std::string& needle, size_t n) {
  Timing timing;
  const auto start = Clock::now();
  std::thread second([&] {
    session.run({parlen, flag});
    timing.run_ms = ms_since(start);
  });
  const auto give_up = start + std::chrono::seconds(30);
  while (Clock::now() < give_up) {
    if (log.count(needle) >= n) {
      timing.to_log_ms = ms_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  second.join();
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string parlen =
      std::getenv("TOGGLE_BENCH_PARLEN") ? std::getenv("TOGGLE_BENCH_PARLEN") : PARLEN_EXECUTABLE;
  const int toggles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  double load[3] = {};
  if (getloadavg(load, 3) < 0) load[0] = -1;

  DesktopSession session({.sound_server = true});
  if (!session.ready()) {
    std::fprintf(stderr, "the desktop could not be set up\n");
    return 1;
  }
  const fs::path data = session.home() / ".local/share/com.parlen.desktop";
  write_settings(data);
  LogFollower log(data / "logs/parlen.log");
  const pid_t wm = session.spawn({"openbox", "--sm-disable"}, "openbox");
  const pid_t running =
      session.spawn({parlen, "--start-hidden"}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
  if (!log.wait_count("Input simulator initialized successfully", 1)) {
    std::fprintf(stderr, "parlen did not come up\n%s", read_file(session.root() / "parlen.err").c_str());
    kill(running, SIGTERM);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the pages settle

  const std::string toggled = "Coordinator received input binding=transcribe hotkey=CLI";
  const std::string cancelled = "Operation cancellation completed";
  std::vector<double> toggle_ms, toggle_run_ms, cancel_ms;
  for (int i = 1; i <= toggles; ++i) {
    const Timing toggle = time_request(session, parlen, "--toggle-transcription", log, toggled, i);
    const Timing cancel = time_request(session, parlen, "--cancel", log, cancelled, i);
    if (toggle.to_log_ms < 0 || cancel.to_log_ms < 0) {
      std::fprintf(stderr, "request %d did not reach the running instance\n%s", i, log.text().c_str());
      kill(running, SIGTERM);
      return 1;
    }
    toggle_ms.push_back(toggle.to_log_ms);
    toggle_run_ms.push_back(toggle.run_ms);
    cancel_ms.push_back(cancel.to_log_ms);
  }
  std::printf(
      "%d toggles, load %.2f at the start: exec of parlen --toggle-transcription to the running "
      "instance's log line median %.1f ms (min %.1f, max %.1f), its whole run %.1f ms; --cancel to "
      "its last log line %.1f ms\n",
      toggles, load[0], median(toggle_ms), *std::min_element(toggle_ms.begin(), toggle_ms.end()),
      *std::max_element(toggle_ms.begin(), toggle_ms.end()), median(toggle_run_ms), median(cancel_ms));
  kill(running, SIGTERM);
  waitpid(running, nullptr, 0);
  kill(wm, SIGTERM);
  waitpid(wm, nullptr, 0);
  return 0;
}
