/*
 * Runs one encoder graph from host features to host output, using the session's context, scheduler
 * and position buffer. The steps depend on each other: the graph is built in a fresh context,
 * allocated before its inputs are written, and computed before its output is read. The single flag
 * picks the failure texts and turns on the dumps.
 */
#include "speech/core/encdec_encode.h"

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/byte_units.h"
#include "speech/core/encdec_greedy.h"
#include "speech/core/log.h"
#include "speech/core/memory_bound.h"
#include "speech/core/session_graph.h"

namespace transcribe::encdec {

transcribe_status compute_encoder(EncDecSession& s, const BackendSelection& selection,
                                  const EncoderTexts& texts, bool single, const float* features,
                                  const std::function<ConformerEncoderGraph*()>& build,
                                  const std::function<void(bool computed)>& dump, std::vector<float>& out,
                                  int32_t& T_enc, int64_t& encode_us) {
  const EncoderRunTexts& t = single ? texts.single : texts.batch;
  if (!new_compute_ctx(s, 8 * kMiB)) return log_fail(t.context_status, "%s", t.context_oom);
  // The result is dereferenced unchecked and used until the end, so build must return a non-null
  // pointer to a graph that outlives this call.
  const ConformerEncoderGraph& g = *build();
  if (g.mel == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (!ensure_scheduler(s, selection)) {
    if (t.scheduler_failure == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s", t.scheduler_failure);
  }
  if (!graph_fits_memory(s.sched, g.graph, t.who)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  if (!allocate_graph(s, g.graph))
    return log_fail(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                    "%s: encoder graph allocation failed \xE2\x80\x94 out of memory.", t.who);
  // The tensor's size sets the byte count, so features must hold at least that much.
  ggml_backend_tensor_set(g.mel, features, 0, ggml_nbytes(g.mel));
  // A graph without a positional input leaves this null and skips the table.
  if (g.pos_emb != nullptr) {
    fill_stack_position_table(s.pos_table, static_cast<int32_t>(g.pos_emb->ne[0]),
                              static_cast<int32_t>(g.pos_emb->ne[1]));
    ggml_backend_tensor_set(g.pos_emb, s.pos_table.data(), 0, ggml_nbytes(g.pos_emb));
  }
  if (single) dump(false);
  const int64_t t0 = ggml_time_us();
  const int status = compute_graph(s, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    if (t.compute_failure == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    return log_fail(TRANSCRIBE_ERR_GGUF_LOAD, "%s (%d)", t.compute_failure, status);
  }
  // Adds to the caller's total, and only after a successful compute; uploads and dumps fall
  // outside the timed span.
  encode_us += ggml_time_us() - t0;
  if (single) dump(true);
  return take_encoder_output(s, g.output, texts.family, single, out, T_enc);
}

}  // namespace transcribe::encdec
