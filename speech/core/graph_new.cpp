/*
 * Allocates forward-only graphs inside the caller's context and logs a failure before returning
 * null, so callers need only test the result.
 */
#include "speech/core/graph_new.h"

#include "ggml.h"
#include "speech/core/log.h"

namespace transcribe {

ggml_cgraph* new_graph_logged(ggml_context* ctx, size_t nodes, const char* family, const char* what) {
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
  if (graph == nullptr) log_printf(TRANSCRIBE_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", family, what);
  return graph;
}

// A null label silences the log here, whereas the four-argument form prints both its labels and
// needs them non-null.
ggml_cgraph* new_graph_logged(ggml_context* ctx, size_t nodes, const char* what) {
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
  if (graph == nullptr && what != nullptr)
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", what);
  return graph;
}

}  // namespace transcribe
