#include "speech/core/session_compute.h"

#include <algorithm>
#include <string>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/compute_runner.h"
#include "speech/core/compute_threads.h"
#include "speech/core/log.h"
#include "speech/core/model.h"
#include "speech/core/step_work.h"
#include "speech/core/teardown.h"

namespace transcribe {
namespace {

using ThreadpoolNew = ggml_threadpool* (*)(ggml_threadpool_params*);
using SetThreadpool = void (*)(ggml_backend_t, ggml_threadpool*);

bool is_cpu_backend(ggml_backend_t backend) {
  ggml_backend_dev_t dev = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
  return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

template <typename Fn>
Fn cpu_proc(ggml_backend_t backend, const char* name) {
  ggml_backend_dev_t dev = ggml_backend_get_device(backend);
  ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
  return reg != nullptr ? reinterpret_cast<Fn>(ggml_backend_reg_get_proc_address(reg, name)) : nullptr;
}

// A scheduler lives for one run (or one stream): the automatic count follows the cores idle
// as it starts, where the hardware count made every graph wait at its barriers for threads
// the busy cores could not run.
RunThreads choose_run_threads(int requested, int pool) {
  RunThreads run;
  run.pool = pool;
  if (requested >= 1) {
    run.threads = run.step = requested;
    return run;
  }
  run.automatic = true;
  run.use = read_core_use();
  run.sleeping = compute_threads_sleep();
  run.threads = automatic_threads(run.use, GraphSize::window, run.sleeping, pool);
  return run;
}

}  // namespace

SessionCpuBackend::~SessionCpuBackend() {
  release();
}

void SessionCpuBackend::release() {
  if (pool_ != nullptr) {
    if (auto set_pool = cpu_proc<SetThreadpool>(backend_, "ggml_backend_cpu_set_threadpool"))
      set_pool(backend_, nullptr);
    pool_.reset();
    pool_threads_ = 0;
  }
  safe_backend_free(backend_);
  backend_ = nullptr;
}

void SessionCpuBackend::set_abort_callback(bool (*callback)(void*), void* user_data) {
  abort_callback_ = callback;
  abort_user_data_ = user_data;
  if (backend_ != nullptr) ggml_backend_cpu_set_abort_callback(backend_, callback, user_data);
}

bool SessionCpuBackend::ensure(ggml_backend_t model_cpu, int n_threads) {
  if (backend_ == nullptr) {
    backend_ = ggml_backend_dev_init(ggml_backend_get_device(model_cpu), nullptr);
    if (backend_ == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "session compute: failed to initialize the session's CPU backend");
      return false;
    }
    ggml_backend_cpu_set_abort_callback(backend_, abort_callback_, abort_user_data_);
  }
  if (pool_ != nullptr && pool_threads_ == n_threads) return true;
  auto new_pool = cpu_proc<ThreadpoolNew>(backend_, "ggml_threadpool_new");
  auto set_pool = cpu_proc<SetThreadpool>(backend_, "ggml_backend_cpu_set_threadpool");
  if (new_pool == nullptr || !threadpool_free_found() || set_pool == nullptr)
    return true;  // backend without pools
  ggml_threadpool_params params = ggml_threadpool_params_default(n_threads);
  // Workers sleep on a condition variable as soon as a graph is done, and the pool starts
  // paused: an idle session never spins on the cores.
  params.poll = 0;
  params.paused = true;
  ggml_threadpool* pool = new_pool(&params);
  if (pool == nullptr) return true;  // ggml then makes threads per computation, as before
  set_pool(backend_, pool);
  pool_.reset(pool);  // the backend has left the old pool first
  pool_threads_ = n_threads;
  return true;
}

std::vector<ggml_backend_t> SessionCpuBackend::scheduler_backends(
    const std::vector<ggml_backend_t>& model_backends, int n_threads) {
  std::vector<ggml_backend_t> out;
  out.reserve(model_backends.size());
  for (ggml_backend_t backend : model_backends) {
    if (!is_cpu_backend(backend)) {
      out.push_back(backend);
      continue;
    }
    if (!ensure(backend, n_threads)) return {};
    // One CPU backend per scheduler: further CPU-device backends compute on the same one.
    if (std::find(out.begin(), out.end(), backend_) == out.end()) out.push_back(backend_);
  }
  return out;
}

ggml_backend_sched* new_session_scheduler(transcribe_session* session,
                                          const std::vector<ggml_backend_t>& model_backends,
                                          size_t graph_size, RunThreads* chosen) {
  if (session == nullptr) return nullptr;
  const int pool = sched_set_n_threads(nullptr, session->n_threads);
  std::vector<ggml_backend_t> backends = session->cpu.scheduler_backends(model_backends, pool);
  if (backends.empty()) return nullptr;
  ggml_backend_sched* sched = ggml_backend_sched_new(
      backends.data(), nullptr, static_cast<int>(backends.size()), graph_size, false, true);
  if (sched == nullptr) return nullptr;
  RunThreads run = choose_run_threads(session->n_threads, pool);
  run.cpu_steps = is_cpu_backend(ggml_backend_sched_get_backend(sched, 0));
  sched_set_n_threads(sched, run.threads);
  session->run_threads = run;
  if (chosen != nullptr) {
    *chosen = run;
  } else if (run.automatic) {
    log_printf(TRANSCRIBE_LOG_DEBUG, "compute threads: %d for this run (automatic: %d of %d cores idle)",
               run.threads, idle_cores(run.use), run.use.cpus);
  } else {
    log_printf(TRANSCRIBE_LOG_DEBUG, "compute threads: %d for this run, decoding steps included (as asked)",
               run.threads);
  }
  return sched;
}

namespace {

// The one line that says the steps' count: the rule's count and the step's size, what was
// measured around it, and the count kept.
void say_step_threads(const RunThreads& run) {
  const std::string measured = run.probe.summary();
  log_printf(TRANSCRIBE_LOG_DEBUG,
             "decoding steps: %d %s for a step of %d nodes and %.0f KiB of weights (automatic: at most %d, "
             "threads %s between steps; %s %s %s%s)",
             run.step, run.step == 1 ? "thread" : "threads", run.step_work.nodes,
             run.step_work.weight_bytes / 1024.0, run.threads, run.sleeping ? "sleep" : "spin briefly",
             measured.empty() ? "candidate" : "candidates", run.probe.counts_text().c_str(),
             measured.empty() ? "not measured" : "measured: ", measured.c_str());
}

}  // namespace

int run_threads_for(transcribe_session& session, GraphSize size, ggml_cgraph* graph) {
  RunThreads& run = session.run_threads;
  if (!run.automatic) return session.n_threads >= 1 ? session.n_threads : run.threads;
  if (size == GraphSize::window) return run.threads;
  if (run.step < 1) {
    run.step_work = step_work(graph);
    run.probe.start(step_threads(run.step_work, run.sleeping, run.threads), run.threads,
                    run.cpu_steps && step_threads_measured(run.step_work, run.sleeping));
    run.step = run.probe.fastest();
    if (!run.probe.measuring()) say_step_threads(run);
  }
  return run.probe.measuring() ? run.probe.next_threads() : run.step;
}

void step_computed(transcribe_session& session, ggml_cgraph* graph, int64_t compute_us) {
  RunThreads& run = session.run_threads;
  if (!run.automatic || !run.probe.measuring() || graph == nullptr) return;
  // Another kind of step graph (a verify pass, a batch) times other work.
  if (ggml_graph_n_nodes(graph) != run.step_work.nodes) return;
  if (!run.probe.record(compute_us)) return;
  run.step = run.probe.fastest();
  say_step_threads(run);
}

void use_run_threads(transcribe_session& session, GraphSize size, ggml_cgraph* graph) {
  // Set before every graph: a family's own step graphs may have set the backend since.
  sched_set_n_threads(session.sched, run_threads_for(session, size, graph));
}

}  // namespace transcribe
