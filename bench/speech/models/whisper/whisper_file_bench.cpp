// The whole `parlen --transcribe-file` of 30 s of audio on a whisper-tiny-shaped (or
// -base-shaped) F16 model with random weights, the app's own run settings (automatic threads,
// greedy with the temperature fallback; how many of the ladder's attempts a window takes follows
// the random weights' tokens).
//
//   whisper_file_bench [runs] [shape 0|1] [copies] [busy]
//     runs the real binary `runs` times (default 5) and prints each run's wall time and where it
//     went (the app's model load, the log-mel front end, the encoder and cross rows, the prefills
//     and steps, the host's work between the steps, and the rest: the program's start and end
//     and whatever else the run did), the same for each attempt of the fallback, the median, the
//     whole run as a multiple of its encoder and steps plus 0.3 ms of host work a step, and the
//     load average before and after; with `copies` processes at once (default 1) or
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
#include <fstream>
#include <random>
#include <sstream>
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
  // The debug log carries the run's own timings (the speech library's perf report).
  return "env -i PATH=/usr/bin:/bin PARLEN_LOG=debug TRANSCRIBE_PERF_DEBUG=attempts HOME=" +
         quoted((dir / "home").string()) + " XDG_DATA_HOME=" + quoted((dir / "xdg").string()) + " " +
         quoted(other != nullptr && *other != '\0' ? other : PARLEN_BINARY) + " --transcribe-file " +
         quoted(wav.string()) + " --model bench-whisper";
}

// Starts `copies` shells running the command at once (copy c's output into `out_stem`c.out and
// .log), beside `busy` processes spinning on a core each, and waits for the copies; the wall time
// until the last ends, negative when one failed.
double run_copies(const std::string& command, int copies, int busy, const fs::path& out_stem) {
  const BusyPrograms spinners(busy);
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int c = 0; c < copies; ++c) {
    const std::string stem = out_stem.string() + std::to_string(c);
    const std::string redirected =
        "exec " + command + " >" + quoted(stem + ".out") + " 2>" + quoted(stem + ".log");
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sh", "sh", "-c", redirected.c_str(), static_cast<char*>(nullptr));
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

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after `key` on the first line holding `line_tag` (and key), or -1.
double number_after(const std::string& text, const char* line_tag, const char* key) {
  for (size_t at = text.find(line_tag); at != std::string::npos; at = text.find(line_tag, at + 1)) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t k = line.find(key);
    if (k != std::string::npos) return std::atof(line.c_str() + k + std::strlen(key));
  }
  return -1.0;
}

// Where one run's time went, in seconds, from its output and debug log.
struct Breakdown {
  double wall = 0, load = 0, transcribe = 0, mel = 0, encoder = 0, cross = 0, prefills = 0, steps = 0,
         host = 0;
  int windows = 0, prompts = 0, step_count = 0;
  std::vector<std::string> attempts;  // the perf report's attempt lines, as they stand

  bool parse(double wall_s, const std::string& out, const std::string& log) {
    wall = wall_s;
    load = number_after(out, "load=", "load=") / 1000.0;
    transcribe = number_after(out, "best=", "best=") / 1000.0;
    const double ms = 1.0 / 1000.0;
    windows = static_cast<int>(number_after(log, "[whisper-perf] chunks=", "chunks="));
    prompts = static_cast<int>(number_after(log, "[whisper-perf] chunks=", "prompts="));
    step_count = static_cast<int>(number_after(log, "[whisper-perf] chunks=", "steps="));
    mel = number_after(log, "[whisper-perf] mel ", "total=") * ms;
    encoder = number_after(log, "[whisper-perf] enc ", "total=") * ms;
    cross = number_after(log, "[whisper-perf] cross ", "total=") * ms;
    prefills = number_after(log, "[whisper-perf] prompt total=", "compute=") * ms;
    steps = number_after(log, "[whisper-perf] step   total=", "compute=") * ms;
    host = (number_after(log, "[whisper-perf] prompt total=", "total=") +
            number_after(log, "[whisper-perf] step   total=", "total=")) *
               ms -
           prefills - steps;
    for (size_t at = log.find("[whisper-perf] attempt "); at != std::string::npos;
         at = log.find("[whisper-perf] attempt ", at + 1))
      attempts.push_back(log.substr(at + 23, log.find('\n', at) - at - 23));
    return load >= 0 && transcribe >= 0 && mel >= 0 && encoder >= 0 && steps >= 0 && step_count > 0;
  }
  // The encoder (with its cross rows) and the decoding graphs, plus 0.3 ms of host work a step.
  double budget() const { return encoder + cross + prefills + steps + 0.0003 * (step_count + prompts); }
  double rest() const { return wall - load - mel - encoder - cross - prefills - steps - host; }

  void print(int run) const {
    std::printf(
        "run %d: %.2f s = load %.3f + mel %.3f + encoder %.3f (%d windows) + cross rows %.3f + "
        "prefills %.3f (%d) + steps %.3f (%d, %.2f ms each) + host %.3f (%.3f ms a step) + rest %.3f "
        "(the app's transcription call %.3f of it)\n",
        run, wall, load, mel, encoder, windows, cross, prefills, prompts, steps, step_count,
        1000.0 * steps / step_count, host, 1000.0 * host / (step_count + prompts), rest(), transcribe);
    for (const std::string& a : attempts) std::printf("  attempt %s\n", a.c_str());
    std::printf("  whole run / (encoder + steps + 0.3 ms a step) = %.3f\n", wall / budget());
  }
};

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
  std::printf("load before: %s\n", load_line().c_str());
  std::vector<double> alone, together, ratios, multiples;
  bool failed = false;
  for (int r = 0; r <= runs; ++r) {
    const double a = run_copies(command, 1, 0, dir / "alone");
    Breakdown where;
    const bool parsed =
        a > 0.0 && where.parse(a, read_text(dir / "alone0.out"), read_text(dir / "alone0.log"));
    const double b = loaded ? run_copies(command, copies, busy, dir / "loaded") : a;
    failed = failed || a < 0.0 || b < 0.0;
    if (r == 0) continue;  // the first round warms the page cache
    alone.push_back(std::abs(a));
    together.push_back(std::abs(b));
    ratios.push_back(std::abs(b) / std::abs(a));
    if (loaded) {
      std::printf("run %d: alone %.2f s, %d cop%s beside %d busy: %.2f s (%.2f times)%s\n", r, std::abs(a),
                  copies, copies == 1 ? "y" : "ies", busy, std::abs(b), ratios.back(),
                  failed ? " (failed)" : "");
    } else if (parsed) {
      where.print(r);
      multiples.push_back(where.wall / where.budget());
    } else {
      std::printf("run %d: %.2f s%s (no timings in its log)\n", r, std::abs(a), failed ? " (failed)" : "");
    }
    std::fflush(stdout);
  }
  std::printf("shape %d alone: median %.2f s, min %.2f s, max %.2f s\n", shape, median(alone),
              *std::min_element(alone.begin(), alone.end()), *std::max_element(alone.begin(), alone.end()));
  if (!multiples.empty())
    std::printf("whole run / (encoder + steps + 0.3 ms a step): median %.3f, min %.3f, max %.3f\n",
                median(multiples), *std::min_element(multiples.begin(), multiples.end()),
                *std::max_element(multiples.begin(), multiples.end()));
  if (loaded)
    std::printf("%d cop%s beside %d busy: median %.2f s, median %.2f times alone\n", copies,
                copies == 1 ? "y" : "ies", busy, median(together), median(ratios));
  std::printf("load after: %s\n", load_line().c_str());
  fs::remove_all(dir);
  return failed ? 1 : 0;
}
