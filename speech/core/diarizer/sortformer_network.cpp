/*
 * Builds the ggml graph that turns mel frames into per-speaker probabilities, in two steps that
 * can be run apart or joined. The pre-encoder shortens the mel sequence, and the network then
 * scales the frames, runs the conformer layers, projects to the transformer width and ends in a
 * sigmoid per speaker. Nothing is computed here: the functions add nodes to the caller's context,
 * and the caller allocates, fills the inputs and runs the graph. The position input must be filled
 * from rel_pos_table_fill with 2G - 1 rows for G frames.
 */
#include "speech/core/diarizer/sortformer_network.h"

#include <cmath>
#include <cstring>

#include "ggml.h"
#include "speech/core/block_support.h"
#include "speech/core/debug_dump.h"
#include "speech/core/env.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"

namespace transcribe::sortformer {
namespace {

// Minus the natural logarithm of 10000, the base of the sinusoidal position frequencies.
constexpr float kNegLog10000 = -9.2103405f;

bool names_metal(const char* backend_name) {
  return backend_name != nullptr &&
         (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
}

}  // namespace

// Both depthwise switches obey the same pair of environment variables and differ only in the
// default passed: on for the conformer layers, but off in the pre-encoder when the backend's name
// contains Metal. A null name counts as a non-Metal backend.
NetworkSwitches network_switches(const char* backend_name) {
  NetworkSwitches s;
  s.direct_pw = use_direct_conv_pw(backend_name != nullptr ? backend_name : "");
  s.direct_dw = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  s.direct_dw_pre_encode =
      env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !names_metal(backend_name));
  // apply_flash_env takes two flags, and only the first matters for this network.
  bool unused = true;
  s.flash = true;
  apply_flash_env(s.flash, unused);
  return s;
}

ggml_tensor* sortformer_pre_encode(ggml_context* ctx, const SortformerConformerWeights& w, ggml_tensor* mel,
                                   const NetworkSwitches& switches) {
  PreEncodeOptions options;
  options.direct_pw = switches.direct_pw;
  options.direct_dw_layers = switches.direct_dw;
  options.direct_dw_pre_encode = switches.direct_dw_pre_encode;
  options.causal = false;
  ggml_tensor* mel4 = ggml_reshape_4d(ctx, mel, mel->ne[0], mel->ne[1], 1, 1);
  ggml_tensor* x =
      conformer_pre_encode(ctx, w.pre_encode, mel4, options, "chunk.pre_encode", "sortformer", nullptr);
  if (x == nullptr) return nullptr;
  return ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
}

ggml_tensor* sortformer_transformer_block(ggml_context* ctx, const SortformerTransformerBlock& w,
                                          ggml_tensor* x, int64_t E, int64_t H, int64_t T) {
  const int64_t h = E / H;
  // The usual 1/sqrt(h) attention scale is split evenly over queries and keys. With h = 64 each is
  // multiplied by about 0.354, so their product is scaled by 0.125.
  const float qk_scale = std::pow(static_cast<float>(h), -0.25f);
  auto heads = [&](ggml_tensor* weight, ggml_tensor* bias) {  // [h, T, H]
    ggml_tensor* t = ggml_reshape_3d(ctx, linear(ctx, x, weight, bias, false), h, H, T);
    // The permuted view is not contiguous in memory, so it is copied into a plain layout for the
    // operations that follow.
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
  };
  ggml_tensor* q = ggml_scale(ctx, heads(w.q_w, w.q_b), qk_scale);
  ggml_tensor* k = ggml_scale(ctx, heads(w.k_w, w.k_b), qk_scale);
  // ggml_mul_mat contracts the first dimension of both operands, giving one score per key and
  // query. The softmax runs over the keys, so each query's weights sum to 1; no mask is applied.
  ggml_tensor* weights = ggml_soft_max(ctx, ggml_mul_mat(ctx, k, q));  // [T_k, T_q, H]
  ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, x, w.v_w, w.v_b, false), h, H, T);
  // Time is moved to the first dimension, because the next product must sum over the key frames
  // held there in the weights.
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T, h, H]
  ggml_tensor* context = ggml_mul_mat(ctx, vt, weights);               // [h, T_q, H]
  context = ggml_cont(ctx, ggml_permute(ctx, context, 0, 2, 1, 3));    // [h, H, T_q]
  context = ggml_reshape_2d(ctx, context, E, T);
  ggml_tensor* out = linear(ctx, context, w.out_w, w.out_b, false);
  // Post-LN order: the residual is added first and the sum is normalized. The feed-forward part
  // below repeats the pattern with this result as its residual.
  ggml_tensor* a = layer_norm(ctx, ggml_add(ctx, out, x), w.norm_1_w, w.norm_1_b);
  ggml_tensor* f =
      linear(ctx, ggml_relu(ctx, linear(ctx, a, w.ff_in_w, w.ff_in_b, false)), w.ff_out_w, w.ff_out_b, false);
  return layer_norm(ctx, ggml_add(ctx, f, a), w.norm_2_w, w.norm_2_b);
}

ggml_tensor* sortformer_network(ggml_context* ctx, const SortformerHParams& hp,
                                const SortformerConformerWeights& conformer,
                                const SortformerHeadWeights& head, ggml_tensor* x, ggml_tensor* pos,
                                const NetworkSwitches& switches, SortformerNetworkTaps* taps) {
  const int64_t D = hp.enc_d_model;
  const int64_t T = x->ne[1];
  // Frames are multiplied by sqrt(D), about 22.6 for D = 512, before the first layer. Callers must
  // pass them unscaled, also when they come from the speaker cache or FIFO.
  x = ggml_reshape_3d(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(D))), D, T, 1);
  ConformerConfig cfg;
  cfg.d_model = hp.enc_d_model;
  cfg.n_heads = hp.enc_n_heads;
  cfg.conv_kernel = hp.enc_conv_kernel;
  cfg.kv_type = kConformerKvTypeAuto;
  cfg.use_flash = switches.flash;
  cfg.direct_pw = switches.direct_pw;
  cfg.direct_dw = switches.direct_dw;
  for (const SortformerLayerWeights& layer : conformer.layers) {
    x = conformer_block(ctx, x, pos, layer.block, cfg, nullptr);
    if (x == nullptr) return nullptr;
  }
  x = ggml_reshape_2d(ctx, x, D, T);
  // Records an intermediate and keeps its data readable after the run. Without taps it does
  // nothing, so the graph carries no extra outputs.
  const auto tap = [taps](ggml_tensor* t, ggml_tensor* SortformerNetworkTaps::*field) {
    if (taps == nullptr) return;
    taps->*field = t;
    debug_keep_tensor(t);
  };
  tap(x, &SortformerNetworkTaps::conformer_out);
  const int64_t E = hp.tf_d_model;
  x = linear(ctx, x, head.encoder_proj_w, head.encoder_proj_b, false);
  tap(x, &SortformerNetworkTaps::encoder_proj);
  for (const SortformerTransformerBlock& block : head.blocks)
    x = sortformer_transformer_block(ctx, block, x, E, hp.tf_n_heads, T);
  tap(x, &SortformerNetworkTaps::transformer_out);
  x = ggml_relu(ctx, x);
  x = ggml_relu(ctx, linear(ctx, x, head.fc1_w, head.fc1_b, false));
  x = linear(ctx, x, head.single_spk_head_w, head.single_spk_head_b, false);
  // Each speaker gets an independent sigmoid, not a softmax, so several speakers can be active in
  // one frame.
  return ggml_sigmoid(ctx, x);
}

// An odd d leaves the last column at zero, since values are written in sine and cosine pairs.
void rel_pos_table_fill(std::vector<float>& table, std::vector<float>& freq, int32_t rows, int32_t d) {
  if (d < 2 || rows < 1) return;
  table.assign(static_cast<size_t>(rows) * d, 0.0f);
  const int32_t half = d / 2;
  freq.resize(static_cast<size_t>(half));
  for (int32_t j = 0; j < half; ++j)
    freq[j] = std::exp(kNegLog10000 * static_cast<float>(2 * j) / static_cast<float>(d));
  // The middle row is position 0. With 5 rows, top is 2 and the rows stand for positions 2, 1, 0,
  // -1, -2.
  const int32_t top = (rows - 1) / 2;
  for (int32_t r = 0; r < rows; ++r) {
    const float p = static_cast<float>(top - r);
    float* row = table.data() + static_cast<size_t>(r) * d;
    for (int32_t j = 0; j < half; ++j) {
      row[2 * j] = std::sin(p * freq[j]);
      row[2 * j + 1] = std::cos(p * freq[j]);
    }
  }
}

}  // namespace transcribe::sortformer
