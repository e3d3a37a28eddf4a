// The whole `parlen --transcribe-file` of 30 s of audio on a whisper-tiny-shaped (or
// -base-shaped) F16 model with random weights, the app's own run settings (automatic threads,
// greedy with the temperature fallback). Random weights never pass the fallback's checks, so
// every attempt of the ladder runs: the worst case of the decoding loop.
//
//   whisper_file_bench [runs] [shape 0|1] [copies] [busy]
//     runs the real binary `runs` times (default 5) and prints each run's wall time, the median
//     and the load average before and after; with `copies` processes at once (default 1) or
//     beside `busy` programs that each keep a core busy (default 0), a run alone and a loaded
//     one (the slowest copy) in turn, and the loaded one as a multiple of the one alone;
//   whisper_file_bench --write DIR [shape]
//     only writes the model and the recording into DIR and prints the command that runs them,
//     for timing with other tools.
// PARLEN_BINARY in the environment names another parlen to run (another build of it).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/speech/models/whisper/busy_programs.h"
#include "tests/speech/models/whisper/whisper_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr double kAudioSeconds = 30.0;

std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string load_line() {
  std::string text = "?";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char line[128] = {};
    if (std::fgets(line, sizeof line, f) != nullptr) text = line;
    std::fclose(f);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The model in the app's models folder under DIR, the recording beside it; the command that
// transcribes it with a clean environment whose data folder is DIR.
std::string write_files(const fs::path& dir, int shape) {
  const fs::path models = dir / "xdg" / "com.parlen.desktop" / "models";
  fs::create_directories(models);
  fs::create_directories(dir / "home");
  const fs::path wav = dir / "speech30s.wav";
  if (!whisper_test::write_gguf(whisper_test::tiny_shaped(shape), (models / "bench-whisper.gguf").string()) ||
      !whisper_test::write_wav16(wav.string(), whisper_test::test_audio(kAudioSeconds, 21)))
    return {};
  const char* other = std::getenv("PARLEN_BINARY");
  return "env -i PATH=/usr/bin:/bin HOME=" + quoted((dir / "home").string()) +
         " XDG_DATA_HOME=" + quoted((dir / "xdg").string()) + " " +
         quoted(other != nullptr && *other != '\0' ? other : PARLEN_BINARY) + " --transcribe-file " +
         quoted(wav.string()) + " --model bench-whisper";
}

// Starts `copies` shells running the command at once, beside `busy` processes spinning on a
// core each, and waits for the copies; the wall time until the last ends, negative when one
// failed.
double run_copies(const std::string& command, int copies, int busy) {
  const BusyPrograms spinners(busy);
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int c = 0; c < copies; ++c) {
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    children.push_back(child);
  }
  bool ok = true;
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? wall : -wall;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--write") == 0) {
    const std::string command = write_files(argv[2], argc > 3 ? std::atoi(argv[3]) : 0);
    if (command.empty()) return 1;
    std::printf("%s\n", command.c_str());
    return 0;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int shape = argc > 2 ? std::atoi(argv[2]) : 0;
  const int copies = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const int busy = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;
  const bool loaded = copies > 1 || busy > 0;
  const fs::path dir =
      fs::temp_directory_path() / ("parlen_whisper_file_" + std::to_string(std::random_device{}()));
  const std::string command = write_files(dir, shape);
  if (command.empty()) {
    std::fprintf(stderr, "could not write the model or the recording into %s\n", dir.c_str());
    fs::remove_all(dir);
    return 1;
  }
  const std::string silent = "exec " + command + " >/dev/null 2>&1";
  std::printf("load before: %s\n", load_line().c_str());
  std::vector<double> alone, together, ratios;
  bool failed = false;
  for (int r = 0; r <= runs; ++r) {
    const double a = run_copies(silent, 1, 0);
    const double b = loaded ? run_copies(silent, copies, busy) : a;
    failed = failed || a < 0.0 || b < 0.0;
    if (r == 0) continue;  // the first round warms the page cache
    alone.push_back(std::abs(a));
    together.push_back(std::abs(b));
    ratios.push_back(std::abs(b) / std::abs(a));
    if (loaded) {
      std::printf("run %d: alone %.2f s, %d cop%s beside %d busy: %.2f s (%.2f times)%s\n", r, std::abs(a),
                  copies, copies == 1 ? "y" : "ies", busy, std::abs(b), ratios.back(),
                  failed ? " (failed)" : "");
    } else {
      std::printf("run %d: %.2f s%s\n", r, std::abs(a), failed ? " (failed)" : "");
    }
    std::fflush(stdout);
  }
  std::printf("shape %d alone: median %.2f s, min %.2f s, max %.2f s\n", shape, median(alone),
              *std::min_element(alone.begin(), alone.end()), *std::max_element(alone.begin(), alone.end()));
  if (loaded)
    std::printf("%d cop%s beside %d busy: median %.2f s, median %.2f times alone\n", copies,
                copies == 1 ? "y" : "ies", busy, median(together), median(ratios));
  std::printf("load after: %s\n", load_line().c_str());
  fs::remove_all(dir);
  return failed ? 1 : 0;
}
