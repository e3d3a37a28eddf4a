/*
 * Builds the encoder graph from the mel input through subsampling and the conformer layers, then
 * closes it for computation. The stack builder creates the two input tensors and passes each
 * layer's output to the next, offering it to an optional callback. Helpers copy the inputs into
 * the encoder's record and keep selected layer outputs under names. Closing comes last, because it
 * expands the graph from the record's output, which must be set by then.
 */
#include "speech/core/conformer_stack.h"

#include <cstdio>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/log.h"
#include "speech/include/transcribe.h"

namespace transcribe {

bool conformer_stack_input_ok(const ggml_context* ctx, int32_t n_mel_frames, int32_t subsampling_factor,
                              int32_t num_mels, const char* family) {
  if (ctx == nullptr || n_mel_frames < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", family,
               static_cast<const void*>(ctx), n_mel_frames);
    return false;
  }
  if (subsampling_factor != 8 || num_mels != 128) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
               family, subsampling_factor, num_mels);
    return false;
  }
  return true;
}

void fill_stack_position_table(std::vector<float>& out, int32_t d_model, int32_t rows) {
  // The centre is the row of position zero. For T = 5 there are 9 rows and the centre is 4, so the
  // rows run from position 4 down to -4.
  fill_rel_position_table(out, d_model, rows, (rows + 1) / 2 - 1);
}

ConformerStack build_conformer_stack(ggml_context* ctx, const PreEncodeWeights& pre,
                                     const std::vector<BatchNormConformerLayer>& layers, int32_t d_model,
                                     int32_t n_mel_frames, int32_t n_bands,
                                     const ConformerStackOptions& options) {
  ConformerStack s;
  // Time is the first, contiguous dimension here; after subsampling it is the second, hence ne[1]
  // below.
  s.mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, n_bands);
  ggml_set_name(s.mel, "mel.in");
  ggml_set_input(s.mel);
  PreEncodeOptions pre_options;
  pre_options.direct_pw = options.direct_pw;
  pre_options.direct_dw_layers = options.direct_dw;
  pre_options.direct_dw_pre_encode = options.direct_dw;
  ggml_tensor* x =
      conformer_pre_encode(ctx, pre, s.mel, pre_options, "enc.pre_encode", options.family, nullptr);
  if (x == nullptr) return s;
  s.pre_encode_out = x;
  debug_keep_tensor(x);
  const int64_t T = x->ne[1];
  // T frames can lie T - 1 apart in either direction, which takes 2T - 1 rows. T is the subsampled
  // length, so this input can only be sized after the pre-encode is built.
  s.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_model, 2 * T - 1);
  ggml_set_name(s.pos_emb, "pos_emb.in");
  ggml_set_input(s.pos_emb);

  ConformerConfig cfg;
  cfg.d_model = d_model;
  cfg.n_heads = options.n_heads;
  cfg.conv_kernel = options.conv_kernel;
  cfg.kv_type = options.kv_cast == 0   ? GGML_TYPE_F32
                : options.kv_cast == 1 ? GGML_TYPE_F16
                                       : kConformerKvTypeAuto;
  cfg.use_flash = options.use_flash;
  cfg.direct_pw = options.direct_pw;
  cfg.direct_dw = options.direct_dw;
  const int32_t n_layers = static_cast<int32_t>(layers.size());
  for (int32_t l = 0; l < n_layers; ++l) {
    x = conformer_block(ctx, x, s.pos_emb, layers[static_cast<size_t>(l)].block, cfg, nullptr);
    // On failure the inputs and the pre-encode output are already set, but out has not been
    // assigned, so callers must test out.
    if (x == nullptr) return s;
    if (options.on_layer) options.on_layer(l, n_layers, x);
  }
  s.out = x;
  return s;
}

// Layer 0 fills only the first slot, even if it is also the middle or last. With two layers and
// mid = 1, layer 1 fills both the middle and last slots.
void keep_block_output(ConformerEncoderGraph& g, int32_t l, int32_t n_layers, int32_t mid, ggml_tensor* out) {
  char name[64];
  std::snprintf(name, sizeof name, "enc.block.%d.out", l);
  if (l == 0) g.block0_out = debug_keep_named(out, name);
  if (l >= 1 && l == mid) {
    g.mid_out = debug_keep_named(out, name);
    g.mid_index = l;
  }
  if (l >= 1 && l == n_layers - 1) {
    g.last_out = debug_keep_named(out, name);
    g.last_index = l;
  }
}

void take_stack_inputs(ConformerEncoderGraph& g, const ConformerStack& stack) {
  g.mel = stack.mel;
  g.pos_emb = stack.pos_emb;
  g.pre_encode_out = stack.pre_encode_out;
}

bool close_encoder_graph(ggml_context* ctx, ConformerEncoderGraph& g, const char* family) {
  // Marking the output keeps the graph allocator from reusing its memory for later nodes. The
  // graph has room for 16384 nodes and holds no gradients.
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, 16384, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "%s encoder: ggml_new_graph_custom failed", family);
    return false;
  }
  ggml_build_forward_expand(g.graph, g.output);
  return true;
}

}  // namespace transcribe
