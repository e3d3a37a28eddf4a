#include "speech/core/step_work.h"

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
  }
  return work;
}

}  // namespace transcribe
