#include "speech/core/encdec_blocks_token.h"

#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/host_copy.h"
#include "speech/core/log.h"
#include "speech/core/session_graph.h"

namespace transcribe::rotary_encdec {

transcribe_status compute_token_graph(RotarySession& session, size_t context_bytes, const char* caller,
                                      int32_t token, int32_t n_past, const TokenGraphBuilder& build,
                                      RotaryDecoderGraph& out) {
  if (!new_compute_ctx(session, context_bytes))
    return log_out_of_memory(caller, "compute context allocation failed (step)");
  out = build(session.graph_ctx);
  if (out.output == nullptr || out.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // ggml's allocator keeps its last plan for a graph with as many nodes and leaves, without
  // checking which nodes are views; a token graph can match an earlier graph of the session
  // in both counts, so each one is planned for itself.
  if (!ggml_backend_sched_reserve(session.sched, out.graph) || !allocate_graph(session, out.graph))
    return log_out_of_memory(caller, "step graph allocation failed");
  ggml_backend_tensor_set(out.token_ids, &token, 0, sizeof token);
  ggml_backend_tensor_set(out.pos_ids, &n_past, 0, sizeof n_past);
  if (compute_step_graph(session, out.graph) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%sdecoder compute failed (n_past=%d)", caller, n_past);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

int32_t picked_token(const RotaryDecoderGraph& g) {
  int32_t next = 0;
  if (g.argmax != nullptr) {
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    return next;
  }
  const int64_t V = g.output->ne[0];
  const int64_t rows = ggml_nelements(g.output) / V;
  std::vector<float> scores(static_cast<size_t>(V));
  ggml_backend_tensor_get(g.output, scores.data(), static_cast<size_t>((rows - 1) * V) * sizeof(float),
                          scores.size() * sizeof(float));
  return host_argmax(scores);
}

}  // namespace transcribe::rotary_encdec
