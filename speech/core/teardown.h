#pragma once
// Contained teardown of ggml objects: a free never lets an exception escape (it is logged
// as a warning and the resource may leak).

#include <memory>

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_backend_sched;
struct ggml_context;
struct ggml_threadpool;

namespace transcribe {

void safe_backend_free(ggml_backend* backend);
void safe_backend_buffer_free(ggml_backend_buffer* buffer);
void safe_sched_free(ggml_backend_sched* sched);
// Frees the scheduler and the graph context and sets both slots to null.
void free_sched_and_ctx(ggml_backend_sched** sched, ggml_context** ctx);

// Owning handles whose free is the contained one above (contexts, gguf contexts and allocators
// use ggml's own owning handles from ggml-cpp.h).
struct ContainedBackendFree {
  void operator()(ggml_backend* backend) const { safe_backend_free(backend); }
};
struct ContainedBufferFree {
  void operator()(ggml_backend_buffer* buffer) const { safe_backend_buffer_free(buffer); }
};
struct ContainedSchedFree {
  void operator()(ggml_backend_sched* sched) const { safe_sched_free(sched); }
};
using contained_backend_ptr = std::unique_ptr<ggml_backend, ContainedBackendFree>;
using contained_buffer_ptr = std::unique_ptr<ggml_backend_buffer, ContainedBufferFree>;
using contained_sched_ptr = std::unique_ptr<ggml_backend_sched, ContainedSchedFree>;

// A thread pool freed through the function the CPU backend's registry hands out; free it
// only after the backend computing on it has been given another pool or none.
struct ThreadpoolFree {
  void operator()(ggml_threadpool* pool) const;
};
using threadpool_ptr = std::unique_ptr<ggml_threadpool, ThreadpoolFree>;
// Whether the CPU backend's registry offers the thread pool's free function.
bool threadpool_free_found();

}  // namespace transcribe
