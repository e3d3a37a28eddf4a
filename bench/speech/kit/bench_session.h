#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ggml.h"
#include "speech/include/transcribe.h"

namespace speech_bench {

// Peak resident memory of this process so far.
double peak_rss_mib();

// The machine's load average over the last minute, negative when it cannot be read: printed
// beside a benchmark's figures, it says how busy the machine was while they were taken.
double load_average();

// Only error lines of the library and a run's choice of compute threads ("compute threads: ...",
// "decoding steps: ...") reach stderr, so that a benchmark's output is its figures.
void log_errors_and_threads();

// Only the library's warnings and errors reach stderr.
void log_warnings_and_errors();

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

// A benchmark's command line, the matrix type its QUANT names, its model and a session on
// it; the session and then the model are freed with it.
struct BenchModel {
  BenchArgs args;
  ggml_type type = GGML_TYPE_F16;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;

  BenchModel() = default;
  BenchModel(const BenchModel&) = delete;
  BenchModel& operator=(const BenchModel&) = delete;
  ~BenchModel();
};

// Writes a benchmark's model file at `path` with matrices of `type`; false when it failed.
using ModelWriter = std::function<bool(const std::string& path, ggml_type type)>;

// QUANT THREADS (default `default_quant`; "f16" names F16, anything else `quantised`): writes
// the model as `file` in a temporary folder (from a child process when `in_child`), then loads
// and opens it as open_written_model does. False on failure, its message printed.
bool open_model_in_temp(int argc, char** argv, const char* default_quant, ggml_type quantised,
                        const char* family, const char* file, const ModelWriter& write, BenchModel& bench,
                        bool in_child = true);

// QUANT THREADS [DIR] (as above): writes the model at bench_model_path(DIR, stem) in this
// process, then loads and opens it as load_written_session does. False on failure, its
// message printed.
bool open_model_in_dir(int argc, char** argv, const char* default_quant, ggml_type quantised,
                       const char* family, const char* stem, const ModelWriter& write, BenchModel& bench);

// Runs `audio` once on `session` with the default parameters into `status` and answers the
// run's seconds, whatever it ended with.
double run_seconds(transcribe_session* session, const std::vector<float>& audio, transcribe_status& status);

// Runs `audio` once on `session` into `status` and answers the run's seconds; a run that ends
// neither with its text nor truncated prints "<family> bench: run failed (<status>)" and
// answers a negative time.
double timed_run(const char* family, transcribe_session* session, const std::vector<float>& audio,
                 transcribe_status& status);

// The fastest of a benchmark's timed runs, with its stage times and token count.
struct BestRun {
  double seconds = 1e30;
  int64_t encode_us = 0, decode_us = 0;
  int32_t tokens = 0;
};

// The count of timed runs the environment variable `name` asks for when positive, otherwise
// `otherwise`.
int timed_runs(const char* name, int otherwise = 2);

// One warm-up run of `audio` on `session`, then `runs` timed ones into `best`; a run that does
// not end with its text prints "<family> bench: run failed (<status>)" and answers false.
bool best_of_runs(const char* family, transcribe_session* session, const std::vector<float>& audio, int runs,
                  BestRun& best);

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
  // Runs `audio` on `session` (with `params`, null for the defaults) until it is stopped after
  // `stop_after` checks; a run that ends otherwise prints "<family> bench: run ended with <status>
  // after <n> checks" and answers false.
  bool run_stopped(const char* family, transcribe_session* session, const std::vector<float>& audio,
                   const transcribe_run_params* params, int stop_after);
};

}  // namespace speech_bench
