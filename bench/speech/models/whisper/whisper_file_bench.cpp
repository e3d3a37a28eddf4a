// The whole `parlen --transcribe-file` of 30 s of audio on a whisper-tiny-shaped (or
// -base-shaped) F16 model with random weights, the app's own run settings (automatic threads,
// greedy with the temperature fallback). Random weights never pass the fallback's checks, so
// every attempt of the ladder runs: the worst case of the decoding loop.
//
//   whisper_file_bench [runs] [shape 0|1] [copies]
//     runs the real binary `runs` times (default 5), `copies` processes at once (default 1),
//     and prints each run's wall time (the slowest copy's), the median and the load average
//     before and after;
//   whisper_file_bench --write DIR [shape]
//     only writes the model and the recording into DIR and prints the command that runs them,
//     for timing with other tools.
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
  return "env -i PATH=/usr/bin:/bin HOME=" + quoted((dir / "home").string()) +
         " XDG_DATA_HOME=" + quoted((dir / "xdg").string()) + " " + quoted(PARLEN_BINARY) +
         " --transcribe-file " + quoted(wav.string()) + " --model bench-whisper";
}

// Starts `copies` shells running the command at once and waits for all; the wall time until
// the last ends, or a negative time when one failed.
double run_copies(const std::string& command, int copies) {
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
  std::vector<double> walls;
  bool failed = false;
  for (int r = 0; r <= runs; ++r) {
    const double wall = run_copies(silent, copies);
    if (wall < 0.0) failed = true;
    if (r == 0) continue;  // the first run warms the page cache
    walls.push_back(std::abs(wall));
    std::printf("run %d: %.2f s%s\n", r, std::abs(wall), wall < 0.0 ? " (failed)" : "");
    std::fflush(stdout);
  }
  std::sort(walls.begin(), walls.end());
  std::printf("shape %d, %d cop%s at once: median %.2f s, min %.2f s, max %.2f s\n", shape, copies,
              copies == 1 ? "y" : "ies", walls[walls.size() / 2], walls.front(), walls.back());
  std::printf("load after: %s\n", load_line().c_str());
  fs::remove_all(dir);
  return failed ? 1 : 0;
}
