// Start-up cost of the desktop application on a private Xvfb display, as a returning user
// sees it: the data folder holds settings whose onboarding is done and no model is chosen, so
// the main window comes up on its main page and nothing is loaded. Measured per run: time from
// the start of the process until its main window is on screen, then until the main page has
// painted its layout (the page logs that from its first animation frame), and memory once it is
// idle, for the application process and for every process it started (WebKit's web and network
// processes): the sum of their resident set sizes (RSS, a shared page counted in every process
// that maps it), the sum of their proportional set sizes (PSS, a shared page split between all
// processes of the machine that map it, so it moves with whatever else runs), and the
// footprint: every process's private pages plus each shared mapping once (its largest resident
// size among the processes), which is what the application costs the machine.
//
//   desktop_start_bench [runs] [idle seconds]

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/desktop/process_tree.h"
#include "src/settings/defaults.h"
#include "src/settings/json_form.h"
#include "src/settings/settings_store.h"
#include "tests/platform/linux/shell/desktop_session.h"
#include "tests/platform/linux/shell/x11_client.h"

namespace {

namespace fs = std::filesystem;
using namespace parlen::testing;

struct Memory {
  long rss_kib = 0;
  long pss_kib = 0;
  long private_kib = 0;
  // Resident shared pages per mapping (file or name, offset).
  std::map<std::string, long> shared_kib;
};

// One "Name:   123 kB" line of a /proc status-like file.
long field_kib(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  return 0;
}

Memory memory_of(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  Memory memory{field_kib(proc / "status", "VmRSS:"), field_kib(proc / "smaps_rollup", "Pss:")};
  std::ifstream smaps(proc / "smaps");
  std::string line, mapping;
  while (std::getline(smaps, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.empty()) continue;
    if (first.back() != ':') {
      // "start-end perms offset device inode [name]"
      std::string perms, offset, device, inode, name;
      words >> perms >> offset >> device >> inode >> name;
      mapping = (name.empty() ? "[anonymous]" : name) + "@" + offset;
      continue;
    }
    long kib = 0;
    words >> kib;
    if (first == "Private_Clean:" || first == "Private_Dirty:") memory.private_kib += kib;
    if (first == "Shared_Clean:" || first == "Shared_Dirty:") memory.shared_kib[mapping] += kib;
  }
  return memory;
}

// Settings of a returning user, written as the application writes them: onboarding done, no
// model chosen, and What's New kept shut so that the main page is what comes up.
bool prepare_data_folder(const fs::path& home) {
  const fs::path data = home / ".local/share/com.parlen.desktop";
  fs::create_directories(data);
  parlen::AppSettings settings = parlen::build_default_settings();
  settings.onboarding_completed = true;
  settings.selected_model.clear();
  settings.show_whats_new_on_update = false;
  nlohmann::json document;
  document[std::string(parlen::kSettingsStoreKey)] = parlen::settings_to_json_value(settings);
  const fs::path file = data / parlen::kSettingsFileName;
  std::ofstream(file) << document.dump(2);
  chmod(file.c_str(), 0600);
  return fs::file_size(file) > 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<double> shown_times, total_rss, total_pss, footprints;
  for (int run = 1; run <= runs; ++run) {
    DesktopSession session;
    if (!session.ready()) {
      std::fprintf(stderr, "Xvfb or dbus-daemon did not start\n");
      return 1;
    }
    if (!prepare_data_folder(session.home())) {
      std::fprintf(stderr, "could not write the settings file\n");
      return 1;
    }
    X11Client x11(session.display());
    const auto started = std::chrono::steady_clock::now();
    // No update check: it would reach out to the network in the middle of the measurement.
    const pid_t parlen = session.spawn({PARLEN_EXECUTABLE}, "parlen", {{"PARLEN_DISABLE_UPDATER", "1"}});
    const bool shown = wait_until([&] {
      auto window = x11.find_window("Parlen");
      return window && x11.is_viewable(*window);
    });
    const double shown_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    const auto log_path = session.home() / ".local/share/com.parlen.desktop/logs/parlen.log";
    const bool painted = shown && wait_until([&] {
                           return read_file(log_path).find("Main page painted") != std::string::npos;
                         });
    const double painted_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // Let the pages and the application settle before measuring memory.
    if (painted) std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    Memory total;
    std::string parts;
    for (pid_t pid : parlen_bench::process_tree(parlen)) {
      const Memory one = memory_of(pid);
      total.rss_kib += one.rss_kib;
      total.pss_kib += one.pss_kib;
      total.private_kib += one.private_kib;
      for (const auto& [mapping, kib] : one.shared_kib)
        total.shared_kib[mapping] = std::max(total.shared_kib[mapping], kib);
      char part[160];
      std::snprintf(part, sizeof part, "%s%s %.1f/%.1f/%.1f", parts.empty() ? "" : ", ",
                    parlen_bench::process_name(pid).c_str(), one.rss_kib / 1024.0, one.pss_kib / 1024.0,
                    one.private_kib / 1024.0);
      parts += part;
    }
    long shared_once = 0;
    for (const auto& [mapping, kib] : total.shared_kib) shared_once += kib;
    const double footprint = (total.private_kib + shared_once) / 1024.0;
    kill(parlen, SIGTERM);
    waitpid(parlen, nullptr, 0);
    if (!shown || !painted) {
      std::fprintf(stderr, "run %d: the main %s\n%s%s", run,
                   shown ? "page did not paint" : "window did not appear",
                   read_file(session.root() / "parlen.err").c_str(), read_file(log_path).c_str());
      return 1;
    }
    shown_times.push_back(shown_ms);
    total_rss.push_back(total.rss_kib / 1024.0);
    total_pss.push_back(total.pss_kib / 1024.0);
    footprints.push_back(footprint);
    std::printf(
        "run %d: window shown after %.0f ms, main page painted %.0f ms later; idle after %d s, over the "
        "application and its children: RSS %.1f MiB, PSS %.1f MiB, footprint %.1f MiB (private %.1f, shared "
        "once %.1f); per process RSS/PSS/private MiB: %s\n",
        run, shown_ms, painted_ms - shown_ms, idle_seconds, total.rss_kib / 1024.0, total.pss_kib / 1024.0,
        footprint, total.private_kib / 1024.0, shared_once / 1024.0, parts.c_str());
    std::fflush(stdout);
  }
  std::printf(
      "median of %d runs: window shown after %.0f ms; idle RSS %.1f MiB, PSS %.1f MiB, footprint %.1f MiB\n",
      runs, median(shown_times), median(total_rss), median(total_pss), median(footprints));
  return 0;
}
