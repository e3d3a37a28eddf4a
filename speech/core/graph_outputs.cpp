/*
 * Finishes a graph by walking back from its result tensors. Expansion appends only ancestors not
 * yet in the graph, so outputs fix the node order first and taps add just what the outputs did not
 * reach.
 */
#include "speech/core/graph_outputs.h"

#include "ggml.h"
#include "speech/core/graph_new.h"

namespace transcribe {

void expand_outputs(ggml_cgraph* graph, std::initializer_list<ggml_tensor*> outputs) {
  for (ggml_tensor* t : outputs) {
    ggml_set_output(t);
    ggml_build_forward_expand(graph, t);
  }
}

void expand_taps(ggml_cgraph* graph, std::initializer_list<ggml_tensor*> taps) {
  for (ggml_tensor* t : taps)
    if (t != nullptr) ggml_build_forward_expand(graph, t);
}

// A failed allocation returns before any tensor is flagged.
ggml_cgraph* new_output_graph(ggml_context* ctx, size_t nodes, const char* family, const char* what,
                              std::initializer_list<ggml_tensor*> outputs,
                              std::initializer_list<ggml_tensor*> taps) {
  ggml_cgraph* graph = new_graph_logged(ctx, nodes, family, what);
  if (graph == nullptr) return nullptr;
  expand_outputs(graph, outputs);
  expand_taps(graph, taps);
  return graph;
}

}  // namespace transcribe
