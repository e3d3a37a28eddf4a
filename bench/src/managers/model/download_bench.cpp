// Throughput of the direct model download against a local server, beside curl's command-line
// tool fetching the same file from the same server. Usage:
//   download_bench [size-in-MiB (default 1024)] [folder for the files (default: temporary folder)]
// Each side runs three times; the best wall time counts. Our figure includes the SHA-256
// verification; curl's is shown alone and with sha256sum after it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "src/app/in_memory_app_handle.h"
#include "src/managers/model/download/resumable_download.h"
#include "src/managers/model/download/sha256_verify.h"
#include "tests/src/managers/model/download/test_http_server.h"

namespace fs = std::filesystem;
using namespace parlen;

namespace {

// Writes a file of random bytes, serves it over HTTP from this process and times fetching it in
// three rounds. Each round downloads it with a digest to verify, then without one, then with curl
// as a child process, whose file is then hashed by a second child. The fastest run of each kind is
// printed with its throughput and CPU time, followed by the ratios between them.
struct Run {
  double wall = 0;
  double cpu = 0;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// RUSAGE_THREAD counts the calling thread alone, so work on other threads of this process is not
// in the figure. The total runs from the thread's start; callers subtract an earlier reading.
double thread_cpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs a command and returns its wall and CPU time (user + system of the child).
Run run_child(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit ends the child without running the exit handlers or
    // flushing the stdio buffers it inherited from the parent.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // Fills in the usage of this one child and the descendants it has waited for, so earlier
  // children do not add to it.
  wait4(pid, &status, 0, &usage);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", argv[0].c_str());
  return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// Picks by wall time alone and keeps the CPU time of that same run, which need not be the lowest.
// A tie keeps the earlier run, and the list must not be empty.
Run best(const std::vector<Run>& runs) {
  Run out = runs.front();
  for (const Run& r : runs) {
    if (r.wall < out.wall) out = r;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  // The subfolder is added to a given folder too, so the clean-up at the end removes just that
  // subfolder.
  const fs::path dir = (argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path()) / "parlen_download_bench";
  fs::create_directories(dir);
  const fs::path source = dir / "source.bin";
  {
    // The fixed seed gives the same bytes on each run of the same size. The enclosing block closes
    // the stream, so the file is complete before it is hashed.
    std::mt19937_64 random(1);
    // 131072 words of 8 bytes are 1048576 bytes, so the loop writes one block per MiB.
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(source, std::ios::binary);
    for (uint64_t i = 0; i < mib; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const std::string digest = *sha256_file_hex(source);
  testing::TestHttpServer server(
      [&](const testing::TestRequest& r) { return testing::serve_file(r, source); });
  const std::string url = server.url("/source.bin");
  InMemoryAppHandle app(InMemoryAppHandle::Options{.data_dir = dir});
  const fs::path ours = dir / "ours.bin.partial";
  const fs::path theirs = dir / "curl.bin";

  std::vector<Run> parlen_runs;
  std::vector<Run> parlen_plain_runs;
  std::vector<Run> curl_runs;
  std::vector<Run> curl_hash_runs;
  const auto ours_once = [&](const std::optional<std::string>& sha256) -> std::optional<Run> {
    // A partial file left by the previous call would let the download resume; without it each run
    // fetches the whole file.
    fs::remove(ours);
    const double cpu0 = thread_cpu();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = download_url_resumable(std::nullopt, app, "bench", url, ours, CancellationToken(), sha256);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Drops the recorded events after the clock has been read, so they neither pile up over the
    // runs nor count in the wall time.
    app.clear_events();
    if (!outcome.ok()) {
      std::fprintf(stderr, "download failed: %s\n", outcome.error().c_str());
      return std::nullopt;
    }
    return Run{wall, thread_cpu() - cpu0};
  };
  for (int round = 0; round < 3; ++round) {
    const auto verified = ours_once(digest);
    const auto plain = ours_once(std::nullopt);
    if (!verified || !plain) return 1;
    parlen_runs.push_back(*verified);
    parlen_plain_runs.push_back(*plain);

    fs::remove(theirs);
    const Run fetched = run_child({"curl", "-s", "-f", "-o", theirs.string(), url});
    curl_runs.push_back(fetched);
    // With sh -c, the argument after the script becomes $0, so the path needs no escaping inside
    // the script text.
    const Run hashed = run_child({"sh", "-c", "sha256sum \"$0\" >/dev/null", theirs.string()});
    // Fetching and hashing run one after the other, so their times add up: 2.0 s and 0.5 s count
    // as 2.5 s.
    curl_hash_runs.push_back({fetched.wall + hashed.wall, fetched.cpu + hashed.cpu});
  }
  const double size_mib = static_cast<double>(mib);
  const Run p = best(parlen_runs);
  const Run pp = best(parlen_plain_runs);
  const Run c = best(curl_runs);
  const Run ch = best(curl_hash_runs);
  std::printf("file: %llu MiB\n", static_cast<unsigned long long>(mib));
  std::printf("parlen (download + SHA-256): %.2f s, %.0f MiB/s, CPU %.2f s\n", p.wall, size_mib / p.wall,
              p.cpu);
  std::printf("parlen (download only):      %.2f s, %.0f MiB/s, CPU %.2f s\n", pp.wall, size_mib / pp.wall,
              pp.cpu);
  std::printf("curl (download only):        %.2f s, %.0f MiB/s, CPU %.2f s\n", c.wall, size_mib / c.wall,
              c.cpu);
  std::printf("curl + sha256sum:            %.2f s, %.0f MiB/s, CPU %.2f s\n", ch.wall, size_mib / ch.wall,
              ch.cpu);
  // The size is the same on both sides, so throughput ratios reduce to inverted wall times: curl
  // at 3 s against 2 s here prints 1.50, and above 1 means faster than curl.
  std::printf(
      "throughput ratio parlen / curl: verified %.2f, download only %.2f, verified / curl + sha256sum %.2f\n",
      c.wall / p.wall, c.wall / pp.wall, ch.wall / p.wall);
  fs::remove_all(dir);
  return 0;
}
