#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "speech/include/transcribe.h"

namespace speech_bench {

// Peak resident memory of this process so far.
double peak_rss_mib();

// Only error lines of the library and a run's choice of compute threads ("compute threads: ...",
// "decoding steps: ...") reach stderr, so that a benchmark's output is its figures.
void log_errors_and_threads();

// The command line every model benchmark takes: QUANT THREADS [DIR].
struct BenchArgs {
  std::string quant;
  int threads = 1;
  std::string dir;
};
BenchArgs parse_args(int argc, char** argv, const char* default_quant);

// Loads the model file on the CPU backend, then deletes the file; `written` false (the file
// could not be written) answers TRANSCRIBE_ERR_GGUF_LOAD without loading.
transcribe_status load_then_remove(const std::string& path, bool written, transcribe_model** model);

// A session on `model` with `threads` threads; null when it cannot be made.
transcribe_session* open_session(transcribe_model* model, int threads);

// Runs `write` in a child process, so that the memory it takes never counts in this process's
// peak; false when it failed.
bool write_in_child(const std::function<bool()>& write);

// Writes the model file at `path` with `write` (in a child process when `in_child`, so that
// writing never counts in this process's peak memory), loads it on the CPU and opens a
// session; on failure prints "<family> bench: cannot write|load <path>" and answers null.
// The model is in *model either way, for the caller to free.
transcribe_session* open_written_model(const char* family, const std::string& path,
                                       const std::function<bool()>& write, bool in_child, int threads,
                                       transcribe_model** model);

// DIR/<stem>-bench-<pid>.gguf: this process's model file in the folder its command line named.
std::string bench_model_path(const std::string& dir, const char* stem);

// Loads the model file at `path` (`written` false: it could not be written), deletes it and
// opens a session of `threads` threads; when loading fails prints "<family> bench: cannot
// write or load <path> (<status>)". Null on failure; the model is in *model either way.
transcribe_session* load_written_session(const char* family, const std::string& path, bool written,
                                         int threads, transcribe_model** model);

// Runs `audio` once on `session` into `status` and answers the run's seconds; a run that ends
// neither with its text nor truncated prints "<family> bench: run failed (<status>)" and
// answers a negative time.
double timed_run(const char* family, transcribe_session* session, const std::vector<float>& audio,
                 transcribe_status& status);

// The words of a transcript whose grown pieces each decode to " wN": its spaces.
size_t spaces(const std::string& text);

// Times of a run's abort checks; the run is stopped once `limit` checks have passed.
struct AbortClock {
  std::vector<std::chrono::steady_clock::time_point> at;
  int limit = 0;

  // Makes the session call this clock before each of its checks.
  void attach(transcribe_session* session);
  bool stopped_as_planned() const { return static_cast<int>(at.size()) == limit + 1; }
  // Seconds from check `a` to check `b`.
  double seconds(size_t a, size_t b) const;
};

}  // namespace speech_bench
