#include "speech/core/step_work.h"

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/compute_threads.h"

namespace transcribe {

StepWork step_work(ggml_cgraph* graph) {
  StepWork work;
  if (graph == nullptr) return work;
  const int n = ggml_graph_n_nodes(graph);
  work.nodes = n;
  for (int i = 0; i < n; ++i) {
    const ggml_tensor* node = ggml_graph_node(graph, i);
    const bool product = node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_MUL_MAT_ID;
    // A weight is a leaf: no operation made it.
    if (product && node->src[0] != nullptr && node->src[0]->op == GGML_OP_NONE)
      work.weight_bytes += static_cast<double>(ggml_nbytes(node->src[0]));
    // A family's own node that joins a product with its neighbours names the weights it
    // streams among its sources: the leaves that lie in a weights buffer.
    if (node->op == GGML_OP_CUSTOM) {
      for (const ggml_tensor* src : node->src) {
        if (src != nullptr && src->op == GGML_OP_NONE && src->buffer != nullptr &&
            ggml_backend_buffer_get_usage(src->buffer) == GGML_BACKEND_BUFFER_USAGE_WEIGHTS)
          work.weight_bytes += static_cast<double>(ggml_nbytes(src));
      }
    }
  }
  return work;
}

}  // namespace transcribe
