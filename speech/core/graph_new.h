// A compute graph made in a graph context, its failure worded alike by every family.
#pragma once

#include <cstddef>

struct ggml_cgraph;
struct ggml_context;

namespace transcribe {

// A graph of up to `nodes` nodes in `ctx`; null after "<family> <what>: ggml_new_graph_custom
// failed" when the context has no room for it.
ggml_cgraph* new_graph_logged(ggml_context* ctx, size_t nodes, const char* family, const char* what);

// The same worded "<what>: ggml_new_graph_custom failed"; nothing logged when `what` is null.
ggml_cgraph* new_graph_logged(ggml_context* ctx, size_t nodes, const char* what);

}  // namespace transcribe
