#pragma once
// The CPU time a process, or each of its threads, has spent, from /proc: user plus system
// time (fields 14 and 15 of a stat line) in seconds. For tests that guard what a piece costs
// the machine, and for the benchmarks that measure it.

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace parlen_test {

struct StatLine {
  bool ok = false;
  std::string name;  // the command, without its parentheses
  char state = 0;
  double cpu_seconds = 0;
};

// One /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat line; the command may hold blanks and
// parentheses, so the fields are counted from its last closing parenthesis.
inline StatLine parse_stat_line(const std::string& text) {
  StatLine line;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size())
    return line;
  line.name = text.substr(open + 1, close - open - 1);
  line.state = text[close + 2];
  const char* p = text.c_str() + close + 2;
  const char* end = text.c_str() + text.size();
  long long ticks[2] = {0, 0};
  // The state is field 3; utime and stime are fields 14 and 15.
  for (int field = 3; field <= 15 && p < end; ++field) {
    while (p < end && *p == ' ') ++p;
    const char* word_end = p;
    while (word_end < end && *word_end != ' ') ++word_end;
    if (field >= 14) {
      if (std::from_chars(p, word_end, ticks[field - 14]).ec != std::errc()) return line;
    }
    p = word_end;
  }
  line.cpu_seconds = double(ticks[0] + ticks[1]) / double(sysconf(_SC_CLK_TCK));
  line.ok = true;
  return line;
}

// A thread may end between listing its folder and reading its file: the read then fails (the
// line is not ok) instead of throwing, as a stream's read error would.
inline StatLine read_stat(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return {};
  char text[1024];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  return parse_stat_line(std::string(text, n));
}

// Every thread of `pid` (0: this process) counted.
inline double process_cpu_seconds(pid_t pid = 0) {
  return read_stat(pid == 0 ? std::filesystem::path("/proc/self/stat")
                            : std::filesystem::path("/proc") / std::to_string(pid) / "stat")
      .cpu_seconds;
}

struct ThreadCpu {
  long tid = 0;
  std::string name;
  double cpu_seconds = 0;
};

// Each thread of `pid` (0: this process) with its name and CPU time so far.
inline std::vector<ThreadCpu> thread_cpu(pid_t pid = 0) {
  namespace fs = std::filesystem;
  const fs::path tasks =
      (pid == 0 ? fs::path("/proc/self") : fs::path("/proc") / std::to_string(pid)) / "task";
  std::vector<ThreadCpu> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    const StatLine line = read_stat(entry.path() / "stat");
    if (!line.ok) continue;
    out.push_back({std::atol(entry.path().filename().c_str()), line.name, line.cpu_seconds});
  }
  return out;
}

}  // namespace parlen_test
