/*
 * Builds the graph that moves B utterances forward by one token in a single compute. The embedded
 * tokens pass through the decoder layers, which scatter their new keys and values to the rows
 * given in kv_idx, and end in one argmax per utterance. Positions, rows and masks are inputs
 * rather than constants of the graph, so it can be computed again for later tokens while their
 * rows lie within n_kv.
 */
#include "speech/core/encdec_blocks_step.h"

#include "ggml.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::rotary_encdec {
namespace {

constexpr size_t kStepGraphNodes = 16384;

}  // namespace

RotaryBatchedStep build_rotary_batched_step(ggml_context* ctx, const RotaryDecoder& decoder,
                                            const KvCache& cache, int32_t n_kv, int32_t T_cross, int32_t B,
                                            bool use_flash) {
  RotaryBatchedStep g;
  // Set before the checks, so a refused step carries these too; a null `graph` is what tells of
  // the refusal.
  g.n_kv = n_kv;
  g.B = B;
  if (ctx == nullptr || n_kv < 1 || T_cross < 1 || B < 1) return g;
  if (!use_flash) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", decoder.family);
    return g;
  }
  // The windows index the batched cache, which must hold them.
  if (cache.kv_self_k == nullptr || n_kv > cache.n_ctx || cache.T_enc != T_cross || cache.n_batch != B)
    return g;
  g.token_ids = named_input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.token_ids");
  g.pos_ids = named_input(ctx, GGML_TYPE_I32, B, 1, 1, 1, "step.pos_ids");
  g.kv_idx = named_input(ctx, GGML_TYPE_I64, 1, B, 1, 1, "step.kv_idx");
  g.self_mask = named_input(ctx, GGML_TYPE_F16, n_kv, 1, 1, B, "step.self_mask");
  g.cross_mask = named_input(ctx, GGML_TYPE_F16, T_cross, 1, 1, B, "step.cross_mask");
  // Uploaded once per graph, not per step: as an output its memory is never lent to
  // intermediate results.
  ggml_set_output(g.cross_mask);
  g.graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
  if (g.graph == nullptr) return g;
  DecoderStep step;
  step.write = SelfWrite::kScatter;
  step.batch = B;
  step.n_kv = n_kv;
  step.T_cross = T_cross;
  step.positions = g.pos_ids;
  step.rows = g.kv_idx;
  step.self_mask = g.self_mask;
  step.cross_mask = g.cross_mask;
  ggml_tensor* x = ggml_get_rows(ctx, decoder.token_embd, g.token_ids);  // [D, B]
  const std::vector<DecoderLayerWeights>& layers = *decoder.layers;
  for (size_t l = 0; l < layers.size(); ++l)
    x = decoder_layer(ctx, g.graph, x, layers[l], static_cast<int>(l), cache, decoder.shape, decoder.rotary,
                      decoder.ffn_dim, step);
  // x is [D, B] here, one column per utterance, so the logits are [V, B] and the argmax gives B
  // token ids in batch order.
  ggml_tensor* logits = mul_mat_marked(ctx, decoder.head, layer_norm(ctx, x, decoder.final_norm, nullptr));
  g.argmax = tensor_set_name(ggml_argmax(ctx, logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

}  // namespace transcribe::rotary_encdec
