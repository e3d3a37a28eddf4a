/*
 * Frees ggml objects so that an exception from a backend, buffer or scheduler free ends in a
 * warning instead of reaching a destructor. Those three go through contained_free, while the
 * thread pool's free function is looked up in the CPU backend's registry at run time.
 */
#include "speech/core/teardown.h"

#include <exception>
#include <stdexcept>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/env.h"
#include "speech/core/log.h"

namespace transcribe {
namespace {

// A free that throws must not take the caller down; the resource may leak.
template <class Free>
void contained_free(const char* what, Free&& free) {
  try {
    free();
    // Comes after the real free, so the injected fault exercises the handlers without leaking the
    // resource.
    if (env_str("TRANSCRIBE_TEST_TEARDOWN_THROW") != nullptr) {
      throw std::runtime_error("TRANSCRIBE_TEST_TEARDOWN_THROW fault injection");
    }
  } catch (const std::exception& e) {
    log_printf(TRANSCRIBE_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", what,
               e.what());
  } catch (...) {
    log_printf(TRANSCRIBE_LOG_WARN,
               "%s threw an unknown exception during teardown (contained; resource may leak)", what);
  }
}

using ThreadpoolFreeFn = void (*)(ggml_threadpool*);

ThreadpoolFreeFn cpu_threadpool_free() {
  ggml_backend_reg_t reg = ggml_backend_reg_by_name("CPU");
  return reg != nullptr ? reinterpret_cast<ThreadpoolFreeFn>(
                              ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"))
                        : nullptr;
}

}  // namespace

void ThreadpoolFree::operator()(ggml_threadpool* pool) const {
  // Without a registered function nothing is called and the pool stays allocated;
  // threadpool_free_found lets a caller learn that beforehand.
  if (ThreadpoolFreeFn free_pool = cpu_threadpool_free()) free_pool(pool);
}

bool threadpool_free_found() {
  return cpu_threadpool_free() != nullptr;
}

void safe_backend_free(ggml_backend* backend) {
  if (backend == nullptr) return;
  contained_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void safe_backend_buffer_free(ggml_backend_buffer* buffer) {
  if (buffer == nullptr) return;
  contained_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void safe_sched_free(ggml_backend_sched* sched) {
  if (sched == nullptr) return;
  contained_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
}

void free_sched_and_ctx(ggml_backend_sched** sched, ggml_context** ctx) {
  if (sched != nullptr) {
    // A null *sched is accepted here, because safe_sched_free returns early on it. Clearing both
    // slots means a second call finds nothing left to free.
    safe_sched_free(*sched);
    *sched = nullptr;
  }
  if (ctx != nullptr && *ctx != nullptr) {
    ggml_free(*ctx);
    *ctx = nullptr;
  }
}

}  // namespace transcribe
