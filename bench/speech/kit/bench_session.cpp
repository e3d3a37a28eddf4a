/*
 * Carries a model benchmark from its command line to its figures: a model file is written, loaded
 * and deleted, a session is opened on it, and audio is run and timed. The two open_model functions
 * fill a BenchModel, whose destructor later frees what they left there, even after a failure. The
 * run helpers then borrow its session, which also holds the stage times of its latest run and the
 * abort callback. Failures are printed to stderr and come back as null, false or a negative time,
 * so a caller checks each step before the next.
 */
#include "bench/speech/kit/bench_session.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "speech/core/model.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace speech_bench {

double peak_rss_mib() {
  rusage usage{};
  // RUSAGE_SELF leaves child processes out, which is what lets write_in_child hide the cost of
  // writing. Linux gives ru_maxrss in KiB, so 2048 becomes 2.0 MiB.
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double load_average() {
  double load[1] = {0.0};
  // getloadavg answers how many samples it filled in; a real load is never below zero, so -1
  // cannot be mistaken for one.
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

void log_errors_and_threads() {
  transcribe_log_set(
      [](int32_t level, const char* text, void*) {
        // The lengths 17 and 16 cover each prefix with its trailing space, so whatever follows it
        // is free to vary.
        const bool threads = std::strncmp(text, "compute threads: ", 17) == 0 ||
                             std::strncmp(text, "decoding steps: ", 16) == 0;
        if (level == TRANSCRIBE_LOG_ERROR || threads) std::fprintf(stderr, "%s\n", text);
      },
      nullptr);
}

void log_warnings_and_errors() {
  transcribe_log_set(
      [](int32_t level, const char* text, void*) {
        if (level <= TRANSCRIBE_LOG_ERROR && level != TRANSCRIBE_LOG_INFO) std::fprintf(stderr, "%s\n", text);
      },
      nullptr);
}

BenchArgs parse_args(int argc, char** argv, const char* default_quant) {
  BenchArgs args;
  args.quant = argc > 1 ? argv[1] : default_quant;
  // atoi turns text that is not a number into 0, and that 0 is passed on unchanged. "f16 8" gives
  // 8 threads and the folder /tmp.
  args.threads = argc > 2 ? std::atoi(argv[2]) : 1;
  args.dir = argc > 3 ? argv[3] : "/tmp";
  return args;
}

transcribe_status load_then_remove(const std::string& path, bool written, transcribe_model** model) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  const transcribe_status loaded =
      written ? transcribe_model_load_file(path.c_str(), &lp, model) : TRANSCRIBE_ERR_GGUF_LOAD;
  // Removal happens on every path, so a half-written file or one that failed to load does not stay
  // behind. It has to follow the load, which opens the file by its path.
  std::remove(path.c_str());
  return loaded;
}

transcribe_session* open_session(transcribe_model* model, int threads) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  return transcribe_session_init(model, &sp, &session) == TRANSCRIBE_OK ? session : nullptr;
}

bool write_in_child(const std::function<bool()>& write) {
  const pid_t child = fork();
  if (child < 0) return false;
  // The child works on a copy of memory, so variables that `write` changes stay unchanged in the
  // parent; only the file and the exit code get across. _exit skips the exit handlers and the
  // flushing of stdio buffers inherited from the parent, which would otherwise be printed twice.
  if (child == 0) _exit(write() ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  // A child killed by a signal, for instance when memory runs out, has no exit code and counts as
  // a failed write.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

transcribe_session* open_written_model(const char* family, const std::string& path,
                                       const std::function<bool()>& write, bool in_child, int threads,
                                       transcribe_model** model) {
  if (!(in_child ? write_in_child(write) : write())) {
    std::fprintf(stderr, "%s bench: cannot write %s\n", family, path.c_str());
    return nullptr;
  }
  if (load_then_remove(path, true, model) != TRANSCRIBE_OK) {
    std::fprintf(stderr, "%s bench: cannot load %s\n", family, path.c_str());
    return nullptr;
  }
  return open_session(*model, threads);
}

std::string bench_model_path(const std::string& dir, const char* stem) {
  // The process id keeps benchmarks running at the same time in one folder apart: "/tmp" and "x"
  // in process 42 give /tmp/x-bench-42.gguf.
  return dir + "/" + stem + "-bench-" + std::to_string(getpid()) + ".gguf";
}

transcribe_session* load_written_session(const char* family, const std::string& path, bool written,
                                         int threads, transcribe_model** model) {
  const transcribe_status loaded = load_then_remove(path, written, model);
  if (loaded != TRANSCRIBE_OK) {
    std::fprintf(stderr, "%s bench: cannot write or load %s (%d)\n", family, path.c_str(), loaded);
    return nullptr;
  }
  return open_session(*model, threads);
}

BenchModel::~BenchModel() {
  // The session was opened on the model, so it goes first. Either may be null when opening stopped
  // halfway.
  if (session != nullptr) transcribe_session_free(session);
  if (model != nullptr) transcribe_model_free(model);
}

namespace {

void parse_into(int argc, char** argv, const char* default_quant, ggml_type quantised, BenchModel& bench) {
  bench.args = parse_args(argc, argv, default_quant);
  // The match is exact: "F16" in capitals selects `quantised`, as does a misspelt name.
  bench.type = bench.args.quant == "f16" ? GGML_TYPE_F16 : quantised;
}

}  // namespace

bool open_model_in_temp(int argc, char** argv, const char* default_quant, ggml_type quantised,
                        const char* family, const char* file, const ModelWriter& write, BenchModel& bench,
                        bool in_child) {
  parse_into(argc, argv, default_quant, quantised, bench);
  // The folder outlives the file only until here: loading has removed it.
  const speech_test::TempDir dir;
  const std::string path = dir.file(file);
  // The lambda captures by reference, which is sound because it is called before this function
  // returns. A DIR argument is parsed but plays no part here.
  bench.session = open_written_model(
      family, path, [&] { return write(path, bench.type); }, in_child, bench.args.threads, &bench.model);
  return bench.session != nullptr;
}

bool open_model_in_dir(int argc, char** argv, const char* default_quant, ggml_type quantised,
                       const char* family, const char* stem, const ModelWriter& write, BenchModel& bench) {
  parse_into(argc, argv, default_quant, quantised, bench);
  const std::string path = bench_model_path(bench.args.dir, stem);
  // The write is an argument of the call, so it has finished, and its result is known, before
  // loading begins.
  bench.session =
      load_written_session(family, path, write(path, bench.type), bench.args.threads, &bench.model);
  return bench.session != nullptr;
}

double run_seconds(transcribe_session* session, const std::vector<float>& audio, transcribe_status& status) {
  // The steady clock does not jump when the system time is adjusted, so a difference is real
  // elapsed time.
  const auto start = std::chrono::steady_clock::now();
  status = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double timed_run(const char* family, transcribe_session* session, const std::vector<float>& audio,
                 transcribe_status& status) {
  const double seconds = run_seconds(session, audio, status);
  // A truncated run still did its work and its time counts; best_of_runs is stricter and accepts
  // TRANSCRIBE_OK alone.
  if (status == TRANSCRIBE_OK || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) return seconds;
  std::fprintf(stderr, "%s bench: run failed (%d)\n", family, status);
  return -1.0;
}

int timed_runs(const char* name, int otherwise) {
  const char* runs = std::getenv(name);
  // Unset, "0", negative and non-numeric values all fall back to `otherwise`; "5" gives 5.
  return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : otherwise;
}

bool best_of_runs(const char* family, transcribe_session* session, const std::vector<float>& audio, int runs,
                  BestRun& best) {
  // Run 0 is the warm-up, so `runs` = 2 makes three runs and compares the last two. With `runs` =
  // 0 only the warm-up happens and `best` keeps its initial values.
  for (int i = 0; i < runs + 1; ++i) {
    transcribe_status st = TRANSCRIBE_OK;
    const double total = run_seconds(session, audio, st);
    if (st != TRANSCRIBE_OK) {
      std::fprintf(stderr, "%s bench: run failed (%d)\n", family, st);
      return false;
    }
    // `best` is not reset here: a time left in it from an earlier call still has to be beaten. The
    // stage times are copied at once because the session is used again for the next run.
    if (i > 0 && total < best.seconds) {
      best.seconds = total;
      best.encode_us = session->encode_us;
      best.decode_us = session->decode_us;
      best.tokens = transcribe_n_tokens(session);
    }
  }
  return true;
}

size_t spaces(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), ' '));
}

void AbortClock::attach(transcribe_session* session) {
  // The lambda captures nothing so that it can be a plain function pointer; the clock travels
  // through abort_user_data instead. The session keeps that bare pointer, so the clock must stay
  // alive and in place for as long as the session runs with it.
  session->abort_callback = [](void* user) {
    auto* c = static_cast<AbortClock*>(user);
    c->at.push_back(std::chrono::steady_clock::now());
    // The time is stored before the comparison, so the stopping check is recorded too. With limit
    // 3, checks one to three answer false and the fourth answers true, leaving four times, the
    // limit + 1 that stopped_as_planned expects.
    return static_cast<int>(c->at.size()) > c->limit;
  };
  session->abort_user_data = this;
}

bool AbortClock::run_stopped(const char* family, transcribe_session* session, const std::vector<float>& audio,
                             const transcribe_run_params* params, int stop_after) {
  // `at` is not emptied here, and older entries would count towards the limit, so begin with a
  // clock that has recorded nothing.
  limit = stop_after;
  attach(session);
  const transcribe_status st =
      transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), params);
  if (st == TRANSCRIBE_ERR_ABORTED && stopped_as_planned()) return true;
  std::fprintf(stderr, "%s bench: run ended with %d after %zu checks\n", family, st, at.size());
  return false;
}

double AbortClock::seconds(size_t a, size_t b) const {
  // Indexes start at 0 and are not checked: both must be below at.size(). After a planned stop
  // with limit 3, seconds(0, 3) spans the whole recording.
  return std::chrono::duration<double>(at[b] - at[a]).count();
}

}  // namespace speech_bench
