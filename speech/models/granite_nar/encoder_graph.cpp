/*
 * Builds the ggml graph of the conformer encoder. Mel features pass an input projection and the
 * layer stack; halfway, the character head's probabilities are fed back into the hidden state, and
 * the outputs of chosen layers are joined per frame into cat_out. The returned record holds the
 * inputs to fill, the outputs to read and a graph that is set only once the build is complete.
 * With dumping on, intermediate tensors are also named and kept as taps.
 */
#include <algorithm>
#include <string>

#include "speech/core/debug_dump.h"
#include "speech/core/granite_conformer.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_new.h"
#include "speech/core/log.h"
#include "speech/models/granite_nar/graphs.h"
#include "speech/models/granite_nar/hparams.h"
#include "speech/models/granite_nar/weights.h"

namespace transcribe::granite_nar {
namespace {

constexpr size_t kEncoderNodes = 16384;

// A tensor must land in taps to be expanded into the graph at the end. Block outputs arrive as
// ggml_cont copies, so the name and the keep mark fall on the copy and not on the tensor the next
// layer reads.
void keep(GraniteNarEncoderOutputs& g, ggml_tensor* t, const std::string& name) {
  if (t == nullptr || !debug_dump_enabled()) return;
  tensor_set_name(t, name.c_str());
  debug_keep_tensor(t);
  g.taps.push_back(t);
}

std::string block_out(int layer) {
  return "enc.block." + std::to_string(layer) + ".out";
}

}  // namespace

std::vector<int32_t> attention_dists(int32_t block_size, int32_t max_pos) {
  return granite_conformer::attention_dists(block_size, max_pos);
}

std::vector<float> last_block_mask(int32_t block_size, int32_t valid) {
  return granite_conformer::last_block_mask(block_size, valid);
}

// Entries 0 and 1 both mean layer 0; with 16 layers, 4 gives 3 and -1 gives 15. The range is not
// checked here: 20 gives 19, which matches no layer, and the builder then reports a missing
// capture.
int32_t resolve_layer_index(int32_t entry, int32_t n_layers) {
  if (entry >= 1) return entry - 1;
  if (entry == 0) return 0;
  return n_layers + entry;
}

GraniteNarEncoderOutputs build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                             const GraniteNarHParams& hp, int32_t n_frames) {
  GraniteNarEncoderOutputs g;
  if (ctx == nullptr || n_frames < 1) return g;
  const granite_conformer::EncoderInputs in =
      granite_conformer::make_encoder_inputs(ctx, hp.enc_input_dim, hp.enc_hidden, hp.context_size, n_frames);
  g.mel_in = in.mel_in;
  g.attention_dists = in.attention_dists;
  g.last_block_mask = in.last_block_mask;
  g.zero_pad = in.zero_pad;
  g.n_blocks = in.n_blocks;
  g.last_block_len = in.last_len;

  ggml_tensor* x = linear(ctx, g.mel_in, w.input_w, w.input_b, true);
  keep(g, x, "enc.input_linear.out");

  // One place per entry of layer_indices, in that order, null until its layer has been built.
  std::vector<ggml_tensor*> captures(hp.layer_indices.size(), nullptr);
  granite_conformer::BlockConfig cfg;
  cfg.n_heads = hp.enc_n_heads;
  cfg.head_dim = hp.enc_head_dim;
  cfg.conv_kernel = hp.conv_kernel;
  cfg.block_size = hp.context_size;
  cfg.inputs = &in;
  const int32_t n_layers = static_cast<int32_t>(w.enc_layers.size());
  // With 16 layers mid is 8, so the feedback follows the layer with index 7. With a single layer
  // mid is 0 and the feedback is not built, which leaves ctc_logits and mid_blank_probs null.
  const int32_t mid = n_layers / 2;
  granite_conformer::BlockSteps first_steps;
  for (int32_t i = 0; i < n_layers; ++i) {
    x = granite_conformer::block(ctx, x, w.enc_layers[static_cast<size_t>(i)], cfg,
                                 i == 0 ? &first_steps : nullptr);
    if (x == nullptr) return g;
    // At layer mid - 1 this tap is taken before the feedback is added, while a capture of the same
    // layer further down includes it.
    if (i == mid - 1 || i == 0) keep(g, ggml_cont(ctx, x), block_out(i));
    if (i + 1 == mid) {
      // Self-conditioning: the character posteriors steer the rest of the stack.
      g.ctc_logits = tensor_set_name(linear(ctx, x, w.ctc_w, w.ctc_b, true), "enc.ctc_logits");
      ggml_set_output(g.ctc_logits);
      ggml_tensor* p = ggml_soft_max(ctx, g.ctc_logits);
      // Picks class 0 of each frame by stepping a whole row at a time. Such a view is not
      // contiguous, so it needs ggml_cont before the reshape.
      ggml_tensor* blank = ggml_view_2d(ctx, p, 1, n_frames, p->nb[1], 0);
      g.mid_blank_probs = ggml_reshape_1d(ctx, ggml_cont(ctx, blank), n_frames);
      tensor_set_name(g.mid_blank_probs, "enc.mid_blank_probs");
      ggml_set_output(g.mid_blank_probs);
      x = ggml_add(ctx, x, linear(ctx, p, w.bypass_w, w.bypass_b, true));
    }
    // Several entries may resolve to the same layer; each of their places then receives it.
    for (size_t c = 0; c < captures.size(); ++c)
      if (resolve_layer_index(hp.layer_indices[c], n_layers) == i) captures[c] = x;
    // Layer 0 has its tap already, so i != 0 prevents a second one under the same name.
    if ((i == mid || i == n_layers - 1) && i != 0) keep(g, ggml_cont(ctx, x), block_out(i));
  }
  // Layer 0 step by step, to locate where another implementation first departs.
  keep(g, ggml_cont(ctx, first_steps.post_ff1), "enc.block.0.post_ff1");
  keep(g, ggml_cont(ctx, first_steps.post_attn), "enc.block.0.post_attn");
  keep(g, ggml_cont(ctx, first_steps.post_conv), "enc.block.0.post_conv");
  keep(g, ggml_cont(ctx, first_steps.post_ff2), "enc.block.0.post_ff2");
  if (w.bpe_w != nullptr) {
    // This head reads the output of the last layer, whichever layers were captured.
    g.ctc_bpe_logits = tensor_set_name(linear(ctx, x, w.bpe_w, w.bpe_b, true), "enc.ctc_bpe_logits");
    ggml_set_output(g.ctc_bpe_logits);
  }

  ggml_tensor* cat = nullptr;
  for (size_t c = 0; c < captures.size(); ++c) {
    if (captures[c] == nullptr) {
      log_printf(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
                 hp.layer_indices[c]);
      return g;
    }
    // The parts follow the order of layer_indices, not of the layers, and three entries give 3 * E
    // values per frame. Copying the first keeps the name and output mark off the layer's own
    // tensor when there is just one entry.
    cat = cat == nullptr ? ggml_cont(ctx, captures[c]) : ggml_concat(ctx, cat, captures[c], 0);
  }
  if (cat == nullptr) return g;
  g.cat_out = tensor_set_name(cat, "enc.cat_out");
  ggml_set_output(g.cat_out);

  ggml_cgraph* graph = new_graph_logged(ctx, kEncoderNodes, "granite_nar", "encoder");
  if (graph == nullptr) return g;
  ggml_build_forward_expand(graph, g.cat_out);
  // cat_out need not depend on the heads, and a node outside the graph is not computed, so each
  // output is expanded by itself.
  if (g.ctc_logits != nullptr) ggml_build_forward_expand(graph, g.ctc_logits);
  if (g.ctc_bpe_logits != nullptr) ggml_build_forward_expand(graph, g.ctc_bpe_logits);
  if (g.mid_blank_probs != nullptr) ggml_build_forward_expand(graph, g.mid_blank_probs);
  for (ggml_tensor* t : g.taps) ggml_build_forward_expand(graph, t);
  g.graph = graph;
  return g;
}

}  // namespace transcribe::granite_nar
