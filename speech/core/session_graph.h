// The per-session graph plumbing every scheduler-driven family repeats: taking the caller's
// session parameters, the descriptor-only graph context, the session's scheduler over the
// model's backends, and one graph's allocation and computation. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/core/model.h"

struct ggml_backend;
struct ggml_cgraph;

namespace transcribe {

struct BackendSelection;

// Copies the thread count, the flash-attention choice and, when the record is new enough to
// carry it, the context size; null params keep the session's defaults.
void apply_session_params(transcribe_session& session, const transcribe_session_params* params);

// KV element type the session's flash_attn setting asks for (0 F32, 1 F16).
int32_t kv_type_for(const transcribe_session& session);

// Frees the session's graph context and makes a fresh descriptor-only one of `bytes` bytes;
// false when it cannot be made.
bool new_compute_ctx(transcribe_session& session, size_t bytes);

// The node budget of a session's scheduler whose graphs stay within the same count of
// nodes; a family whose graphs need more names its own budget.
constexpr size_t kSchedulerNodes = 8192;

// The session's scheduler over `model_backends`, made on first use with room for
// `graph_size` nodes; false when there are no backends or it cannot be made.
bool ensure_scheduler(transcribe_session& session, const std::vector<ggml_backend*>& model_backends,
                      size_t graph_size);
// The same over the backends of a model's selection.
bool ensure_scheduler(transcribe_session& session, const BackendSelection& selection, size_t graph_size);

// Resets the session's scheduler and allocates the graph on it.
bool allocate_graph(transcribe_session& session, ggml_cgraph* graph);

// Computes an allocated graph on the run's threads (see use_run_threads); ggml's status.
// compute_step_graph is for a one-token decoding step, the rest of a run's graphs take
// compute_graph.
int compute_graph(transcribe_session& session, ggml_cgraph* graph);
int compute_step_graph(transcribe_session& session, ggml_cgraph* graph);

// Asks the abort callback; true (with the aborted flag set) stops the run.
bool abort_requested(transcribe_session& session);

// A call's failure as the caller is told it: TRANSCRIBE_ERR_ABORTED when the abort callback
// stopped it, which a graph stopped between its nodes reports in its family's own terms.
transcribe_status stopped_or(transcribe_session& session, transcribe_status status);

// The plumbing above that a family offers under its own namespace (so that its code and tests
// may name it as the family's), brought in by `using namespace transcribe::session_plumbing;`.
namespace session_plumbing {
using transcribe::abort_requested;
using transcribe::allocate_graph;
using transcribe::compute_graph;
using transcribe::kv_type_for;
}  // namespace session_plumbing

}  // namespace transcribe
