#include "speech/core/causal_lm_graphs.h"

#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::causal_lm {

namespace {

constexpr int kStepGraphNodes = 8192;

}  // namespace

ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1,
                         int64_t ne2, int64_t ne3) {
  ggml_tensor* t = ne3 > 0   ? ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3)
                   : ne2 > 0 ? ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2)
                   : ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1)
                             : ggml_new_tensor_1d(ctx, type, ne0);
  if (name != nullptr) ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* embed_tokens(ggml_context* ctx, const DecoderModel& m, ggml_tensor* ids) {
  ggml_tensor* x = ggml_get_rows(ctx, m.token_embd, ids);
  return m.scale_embeddings ? ggml_scale(ctx, x, m.embedding_scale) : x;
}

ggml_tensor* final_norm(ggml_context* ctx, const DecoderModel& m, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, m.norm_eps), m.output_norm);
}

ggml_tensor* head(ggml_context* ctx, const DecoderModel& m, ggml_tensor* normed) {
  ggml_tensor* logits = ggml_mul_mat(ctx, m.output, normed);
  return m.logits_scaling > 0.0f ? ggml_scale(ctx, logits, 1.0f / m.logits_scaling) : logits;
}

StepGraph build_step_graph(ggml_context* ctx, const DecoderModel& m, const KvCache& kv, int32_t max_n_kv,
                           bool use_flash, const char* what) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: invalid arg (max_n_kv=%d)", what, max_n_kv);
    return g;
  }
  if (kv.k == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: kv_cache not initialized", what);
    return g;
  }
  if (kv.n_ctx < max_n_kv) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: max_n_kv=%d exceeds kv_cache.n_ctx=%d", what, max_n_kv, kv.n_ctx);
    return g;
  }
  ggml_tensor* id = graph_input(ctx, GGML_TYPE_I32, "step.input_id", 1);
  ggml_tensor* position = graph_input(ctx, GGML_TYPE_I32, "step.position", 1);
  ggml_tensor* row = graph_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
  ggml_tensor* mask = graph_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
  if (graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s: ggml_new_graph_custom failed", what);
    return g;
  }
  ggml_tensor* x = embed_tokens(ctx, m, id);
  x = stack_step(ctx, graph, x, m.layers, m.block, kv, max_n_kv, mask, position, row, use_flash);
  if (x == nullptr) return StepGraph{};
  ggml_tensor* logits = tensor_set_name(head(ctx, m, final_norm(ctx, m, x)), "step.logits");
  ggml_set_output(logits);
  ggml_tensor* argmax = tensor_set_name(ggml_argmax(ctx, logits), "step.argmax");
  ggml_set_output(argmax);
  ggml_build_forward_expand(graph, argmax);
  ggml_build_forward_expand(graph, logits);
  g.input_id = id;
  g.position = position;
  g.kv_idx = row;
  g.mask = mask;
  g.logits = logits;
  g.argmax = argmax;
  g.graph = graph;
  g.max_n_kv = max_n_kv;
  return g;
}

}  // namespace transcribe::causal_lm
