/*
 * Builds the audio encoder graph for one mel input: pre-encode, the conformer blocks, then a
 * linear projection as the output. The graph has the inputs "mel.in" and, when there are blocks,
 * "pos_emb.in"; the caller fills both before computing. rel_pos_table produces the values for the
 * second one in matching layout. On failure the builder returns a result without a graph, so
 * callers check that first.
 */
#include "speech/models/canary_qwen/encoder_graph.h"

#include <cmath>
#include <cstdio>

#include "ggml.h"
#include "speech/core/block_support.h"
#include "speech/core/conformer.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/graph_outputs.h"
#include "speech/core/log.h"

namespace transcribe::canary_qwen {
CanaryQwenEncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w,
                                           const CanaryQwenHParams& hp, int32_t n_mel_frames, int kv_cast,
                                           bool use_flash, const char* backend_name) {
  const bool direct_pw = use_direct_conv_pw(backend_name != nullptr ? backend_name : "");
  const bool direct_dw = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  CanaryQwenEncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
               static_cast<void*>(ctx), n_mel_frames);
    return g;
  }
  if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
    log_printf(TRANSCRIBE_LOG_ERROR,
               "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
               hp.subsampling_factor, hp.num_mels);
    return g;
  }
  g.mel = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels);
  ggml_set_name(g.mel, "mel.in");
  ggml_set_input(g.mel);
  PreEncodeOptions pre;
  pre.direct_pw = direct_pw;
  pre.direct_dw_layers = direct_dw;
  pre.direct_dw_pre_encode = false;
  ggml_tensor* x =
      conformer_pre_encode(ctx, w.pre_encode, g.mel, pre, "enc.pre_encode", "canary_qwen", nullptr);
  // A fresh struct is returned rather than `g`, which already holds the mel input and would look
  // partly built.
  if (x == nullptr) return CanaryQwenEncoderGraph{};
  g.pre_encode_out = x;
  debug_keep_tensor(x);

  const int32_t n_layers = static_cast<int32_t>(w.enc_layers.size());
  if (n_layers >= 1) {
    // T is the frame count after subsampling, not n_mel_frames. Two frames can lie from T-1 apart
    // down to -(T-1), hence 2T-1 position rows.
    const int64_t T = x->ne[1];
    g.pos_emb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * T - 1);
    ggml_set_name(g.pos_emb, "pos_emb.in");
    ggml_set_input(g.pos_emb);
    ConformerConfig cfg;
    cfg.d_model = hp.enc_d_model;
    cfg.n_heads = hp.enc_n_heads;
    cfg.conv_kernel = hp.enc_conv_kernel;
    cfg.kv_type = kv_cast;
    cfg.use_flash = use_flash;
    cfg.direct_pw = direct_pw;
    cfg.direct_dw = direct_dw;
    char name[64];
    for (int32_t l = 0; l < n_layers; ++l) {
      x = conformer_block(ctx, x, g.pos_emb, w.enc_layers[static_cast<size_t>(l)].block, cfg, nullptr);
      if (x == nullptr) return CanaryQwenEncoderGraph{};
      if (l == 0) {
        g.block0_out = debug_keep_named(x, "enc.block.0.out");
        // Block 0 is recorded only as the first block, so a one-layer encoder sets neither mid_out
        // nor last_out.
        continue;
      }
      // With 32 layers the taps are blocks 0, 16 and 31. With two layers, block 1 is both middle
      // and last, which is why this and the next test are independent.
      if (l == n_layers / 2) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", l);
        g.mid_out = debug_keep_named(x, name);
      }
      if (l == n_layers - 1) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", l);
        g.last_out = debug_keep_named(x, name);
      }
    }
  }
  // ggml_transpose only yields a view with swapped strides; ggml_cont copies it into contiguous
  // memory. The projection below reads the untransposed `x`.
  g.final_out = debug_keep_named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
  ggml_tensor* y = ggml_mul_mat(ctx, w.proj_w, x);
  if (w.proj_b != nullptr) y = ggml_add(ctx, y, w.proj_b);
  g.output = debug_keep_named(y, "perception.proj.out");
  g.graph = new_output_graph(ctx, 16384, "canary_qwen", "encoder", {g.output}, {g.final_out});
  return g;
}

void rel_pos_table(std::vector<float>& table, std::vector<float>& inv, int32_t C, int32_t T) {
  const int32_t rows = 2 * T - 1;
  // Non-positive sizes give empty vectors instead of a huge count from a negative cast. The zero
  // fill also covers the last column of an odd C, which has no sine-cosine pair.
  table.assign(static_cast<size_t>(rows > 0 ? rows : 0) * static_cast<size_t>(C > 0 ? C : 0), 0.0f);
  inv.assign(static_cast<size_t>(C > 0 ? C / 2 : 0), 0.0f);
  if (C <= 1 || rows < 1) return;
  // For C = 4 the scale is about -2.3026, so the two frequencies are exp(0) = 1 and exp(-4.605) =
  // 0.01.
  const float s = -9.2103405f / static_cast<float>(C);
  for (int32_t k = 0; k < C / 2; ++k) inv[static_cast<size_t>(k)] = std::exp(s * static_cast<float>(2 * k));
  for (int32_t r = 0; r < rows; ++r) {
    // Positions run from positive to negative: T = 3 gives 2, 1, 0, -1, -2. The middle row, at
    // position 0, holds sine 0 and cosine 1 in every pair.
    const float p = static_cast<float>(T - 1 - r);
    float* row = table.data() + static_cast<size_t>(r) * static_cast<size_t>(C);
    for (int32_t k = 0; k < C / 2; ++k) {
      const float angle = p * inv[static_cast<size_t>(k)];
      row[2 * k] = std::sin(angle);
      row[2 * k + 1] = std::cos(angle);
    }
  }
}

}  // namespace transcribe::canary_qwen
