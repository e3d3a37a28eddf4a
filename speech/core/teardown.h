#pragma once
// Contained teardown of ggml objects: a free never lets an exception escape (it is logged
// as a warning and the resource may leak).

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_backend_sched;
struct ggml_context;

namespace transcribe {

void safe_backend_free(ggml_backend* backend);
void safe_backend_buffer_free(ggml_backend_buffer* buffer);
void safe_sched_free(ggml_backend_sched* sched);
// Frees the scheduler and the graph context and sets both slots to null.
void free_sched_and_ctx(ggml_backend_sched** sched, ggml_context** ctx);

}  // namespace transcribe
