/*
 * Describes the whole encoder as a ggml graph without computing anything. Four embedding rows
 * chosen by index are put before the acoustic frames, the result is scaled and given positions,
 * and it then passes through the first layer, two normalised stacks and a CTC projection to
 * log-probabilities. Input tensors are returned in the result for the caller to fill once the
 * graph is allocated. Intermediate tensors are also recorded as taps, which can be dumped after
 * the compute.
 */
#include "speech/models/sensevoice/encoder_graph.h"

#include <cmath>
#include <cstdio>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/core/sanm_stack.h"

namespace transcribe::sensevoice {
namespace {

constexpr size_t kGraphNodes = 8192;
constexpr int kPrefixFrames = 4;

// Returns its argument so that it can wrap an expression in place. The group is copied into a
// string, which lets callers pass temporary text.
ggml_tensor* keep(SenseVoiceEncoderGraph& g, ggml_tensor* t, const char* name, const char* group) {
  tensor_set_name(t, name);
  debug_keep_tensor(t);
  g.taps.emplace_back(t, group);
  return t;
}

// Runs one stack of layers, keeping its first, middle and last outputs for dumping.
ggml_tensor* run_stack(ggml_context* ctx, SenseVoiceEncoderGraph& g, ggml_tensor* x,
                       const std::vector<SanmLayerWeights>& layers, const SanmAttentionConfig& cfg,
                       const char* prefix, const char* group) {
  return sanm_encoder_stack(ctx, x, layers, cfg, [&](int i, SanmTap role, ggml_tensor* out) {
    // Indexed by the role's value, so the order must match SanmTap. A role of value 1 at layer 24
    // of "enc.encoders" gives tensor "enc.encoders.24.out" in group "encoder.encoders.mid".
    static constexpr const char* kRoles[] = {".0", ".mid", ".last"};
    char name[64];
    std::snprintf(name, sizeof name, "%s.%d.out", prefix, i);
    keep(g, out, name, (std::string(group) + kRoles[static_cast<int>(role)]).c_str());
  });
}

}  // namespace

SenseVoiceEncoderGraph sensevoice_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w,
                                                const SenseVoiceHParams& hp, int T, int B, bool with_masks) {
  SenseVoiceEncoderGraph g;
  // The result is still empty here, and its null log_probs tells the caller that building failed.
  if (ctx == nullptr || T < 1 || B < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
               static_cast<void*>(ctx), T, B);
    return g;
  }
  const int64_t d_in = hp.d_input;
  // The prefix is one language row, two event and emotion rows and one text normalisation row, so
  // T = 100 gives L = 104.
  const int64_t L = static_cast<int64_t>(T) + kPrefixFrames;

  g.input = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_in, T, B);
  ggml_set_input(g.input);
  keep(g, g.input, "frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn");
  // A single utterance has no padding from longer neighbours, so its masks stay null even when
  // requested. The dimensions of size 1 let one mask per utterance broadcast over the others.
  if (with_masks && B > 1) {
    g.attn_pad_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, L, 1, 1, B);
    tensor_set_name(g.attn_pad_mask, "batch.attn_pad_mask");
    ggml_set_input(g.attn_pad_mask);
    g.conv_pad_mask = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, L, B);
    tensor_set_name(g.conv_pad_mask, "batch.conv_pad_mask");
    ggml_set_input(g.conv_pad_mask);
  }
  g.lid_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  tensor_set_name(g.lid_idx, "prefix.lid_idx");
  ggml_set_input(g.lid_idx);
  g.event_emo_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
  tensor_set_name(g.event_emo_idx, "prefix.event_emo_idx");
  ggml_set_input(g.event_emo_idx);
  g.textnorm_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  tensor_set_name(g.textnorm_idx, "prefix.textnorm_idx");
  ggml_set_input(g.textnorm_idx);
  g.pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_in, L);
  tensor_set_name(g.pos, "pe.in");
  ggml_set_input(g.pos);

  ggml_tensor* lid =
      keep(g, ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb", "encoder.prefix.lid");
  ggml_tensor* event_emo = keep(g, ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb",
                                "encoder.prefix.event_emo");
  ggml_tensor* textnorm = keep(g, ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb",
                               "encoder.prefix.textnorm");
  ggml_tensor* x = nullptr;
  // One utterance is joined as two-dimensional tensors along time and given its batch dimension
  // afterwards.
  if (B == 1) {
    x = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1),
                    ggml_concat(ctx, textnorm, ggml_reshape_2d(ctx, g.input, d_in, T), 1), 1);
    x = ggml_reshape_3d(ctx, x, d_in, L, 1);
  } else {
    // The prefix is the same for the whole batch, so it is built once and repeated B times;
    // ggml_concat needs equal batch sizes on both sides.
    ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1), textnorm, 1);  // [d_in, 4]
    prefix =
        ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, prefix, d_in, kPrefixFrames, 1), d_in, kPrefixFrames, B, 1);
    x = ggml_concat(ctx, prefix, g.input, 1);
  }
  keep(g, x, "enc.input.with_prefix", "encoder.input.with_prefix");
  // Only the embeddings are scaled; the positions are added at their own magnitude. The table has
  // no batch dimension and broadcasts across utterances.
  x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), g.pos);
  keep(g, x, "enc.embed.out", "encoder.embed.pos_added");

  SanmAttentionConfig cfg;
  cfg.n_heads = hp.n_heads;
  cfg.n_feat = hp.d_model;
  cfg.fsmn_kernel = hp.kernel_size;
  cfg.att_mask = g.attn_pad_mask;
  cfg.fsmn_mask = g.conv_pad_mask;
  // Kept apart from the stacks because it receives rows d_input wide, while the later layers work
  // at d_model.
  x = sanm_encoder_layer0(ctx, x, w.encoders0, cfg);
  keep(g, x, "enc.encoders0.0.out", "encoder.encoders0.0");
  x = run_stack(ctx, g, x, w.encoders, cfg, "enc.encoders", "encoder.encoders");
  x = layer_norm_eps12(ctx, x, w.after_norm_w, w.after_norm_b);
  keep(g, x, "enc.after_norm.out", "encoder.after_norm");
  x = run_stack(ctx, g, x, w.tp_encoders, cfg, "enc.tp_encoders", "encoder.tp_encoders");
  x = layer_norm_eps12(ctx, x, w.tp_norm_w, w.tp_norm_b);
  keep(g, x, "enc.tp_norm.out", "encoder.tp_norm");

  ggml_tensor* logits = linear(ctx, x, w.ctc_w, w.ctc_b, true);
  keep(g, logits, "ctc.logits.raw", "ctc.logits.raw");
  g.log_probs = ggml_log(ctx, ggml_soft_max(ctx, logits));
  tensor_set_name(g.log_probs, "ctc.log_probs");
  // The output flag keeps the allocator from reusing this tensor's memory, so its values can still
  // be read after the compute.
  ggml_set_output(g.log_probs);
  g.taps.emplace_back(g.log_probs, "ctc.log_probs");

  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  // log_probs is already set at this point, so a caller must test graph as well to notice this
  // failure.
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
    return g;
  }
  // Collects the nodes by walking back from log_probs; a tensor it does not depend on would not be
  // computed.
  ggml_build_forward_expand(g.graph, g.log_probs);
  return g;
}

}  // namespace transcribe::sensevoice
