// The compute threads of one session.
//
// ggml's CPU backend keeps its work buffer, thread count and thread pool in the backend
// object, and the model's backends are shared by every session of that model, which may
// run on different threads at once. So every session computes on a CPU backend of its
// own, made once with its thread pool and reused by every graph and every run of the
// session. A session is used by one thread at a time, so its pool never serves two
// computations at once. With ggml's OpenMP build the worker threads themselves are
// OpenMP's, kept per calling thread; the pool then carries only ggml's per-graph state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/compute_threads.h"
#include "speech/core/step_threads_probe.h"
#include "speech/core/teardown.h"

struct ggml_backend;
struct ggml_backend_sched;
struct ggml_cgraph;
struct ggml_threadpool;
struct transcribe_session;

namespace transcribe {

class SessionCpuBackend {
 public:
  SessionCpuBackend() = default;
  ~SessionCpuBackend();
  SessionCpuBackend(const SessionCpuBackend&) = delete;
  SessionCpuBackend& operator=(const SessionCpuBackend&) = delete;

  // `model_backends` in their order, the CPU-device backends among them replaced by this
  // session's own (once), whose pool is (re)made for exactly n_threads threads. Empty
  // when the session's backend cannot be made.
  std::vector<ggml_backend*> scheduler_backends(const std::vector<ggml_backend*>& model_backends,
                                                int n_threads);

  // The abort callback ggml asks between the nodes of every graph the backend computes;
  // given to the backend now and to one made later.
  void set_abort_callback(bool (*callback)(void*), void* user_data);

  // The session's CPU backend, or null before the first scheduler_backends call.
  ggml_backend* backend() const { return backend_; }
  // Thread count the session's pool was made for (0 before the first scheduler).
  int pool_threads() const { return pool_threads_; }

 private:
  bool ensure(ggml_backend* model_cpu, int n_threads);
  void release();

  ggml_backend* backend_ = nullptr;
  threadpool_ptr pool_;
  int pool_threads_ = 0;
  bool (*abort_callback_)(void*) = nullptr;
  void* abort_user_data_ = nullptr;
};

// The threads one run computes on, from one reading of the machine as its scheduler is made.
struct RunThreads {
  int threads = 1;         // what the scheduler computes on
  int pool = 1;            // the session's pool: the most any graph of the run may use
  bool automatic = false;  // n_threads < 1: chosen from `use` rather than asked for
  CoreUse use;             // the reading (automatic only)
  bool sleeping = false;   // the compute threads sleep at once between steps
  bool cpu_steps = false;  // the scheduler computes on the CPU first: the steps' count matters there
  // One-token step graphs: the count chosen at the run's first (0 before), the size rule's and
  // then the fastest measured around it; that step's size, and the probe measuring it.
  int step = 0;
  StepWork step_work;
  StepThreadProbe probe;
};

// A scheduler over the model's backends for this session (its CPU backend replaced by the
// session's own), with graph size `graph_size`, no parallel copies and operation offload
// on, computing on the run's threads: an explicit request as it is; automatic, the cores idle
// at this moment, at most the pool (see compute_threads.h). The choice is said in the debug
// log, or, when `chosen` is given, handed to the caller, which says it with its own choices
// from the same reading. Null when it cannot be made.
ggml_backend_sched* new_session_scheduler(transcribe_session* session,
                                          const std::vector<ggml_backend*>& model_backends, size_t graph_size,
                                          RunThreads* chosen = nullptr);

// The count a graph of this kind computes on in the session's run: a window graph on the run's
// threads; a one-token step graph, in the automatic case, on the count that computes a step of
// its size fastest: at the run's first step graph the size rule's (step_threads over
// step_work(graph), at most the run's threads), and on the CPU the run's first steps measure
// it and the counts around it (StepThreadProbe, timed by step_computed) and the rest keep the
// fastest, said once in the debug log; an explicit count as asked, never measured.
int run_threads_for(transcribe_session& session, GraphSize size, ggml_cgraph* graph);

// The compute time of a one-token step graph that just computed on run_threads_for's count;
// while the run measures its steps, a graph the size of its first step is one measurement.
void step_computed(transcribe_session& session, ggml_cgraph* graph, int64_t compute_us);

// Sets the session's scheduler to that count before the graph computes.
void use_run_threads(transcribe_session& session, GraphSize size, ggml_cgraph* graph);

}  // namespace transcribe
