// The Moonshine encoder: a convolutional stem over raw samples (tanh, group norm, two GELU
// convolutions) and pre-norm transformer layers with partial rotary positions.
#include <cstdio>

#include "ggml.h"
#include "speech/core/debug_dump.h"
#include "speech/core/graph_helpers.h"
#include "speech/core/log.h"
#include "speech/models/moonshine/graphs.h"

namespace transcribe::moonshine {
namespace {

// Maps raw audio to encoder states in a single graph without a mel front-end. Three unpadded
// convolutions shorten the signal, and their result passes through the transformer layers and a
// final norm. Tensors alternate between two layouts: convolutions need time first, while norms and
// attention need channels first, so each stage ends with a transpose. The frame count is computed
// before any node is added, because it sizes the position input and rejects clips that are too
// short. The caller fills the audio and position inputs after allocation.
constexpr size_t kEncoderGraphNodes = 8192;

// [T, C] time-major -> [C, T] frame-major, contiguous.
ggml_tensor* frame_major(ggml_context* ctx, ggml_tensor* x) {
  // A transpose only swaps strides, so ggml_cont is needed to lay the values out in the new order.
  // The reshape drops trailing dimensions, which must be 1.
  return ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1])));
}

// Convolution of a frame-major [C_in, T] input; bias per output channel; -> [T', C_out].
ggml_tensor* stem_conv(ggml_context* ctx, ggml_tensor* frames, ggml_tensor* kernel, ggml_tensor* bias,
                       int stride) {
  ggml_tensor* time_major = ggml_cont(ctx, ggml_transpose(ctx, frames));
  ggml_tensor* y = conv1d_im2col(ctx, kernel, time_major, stride, 0, 1);
  y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  // As [1, C] the bias broadcasts along time, adding one value per channel.
  if (bias != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
  return y;
}

}  // namespace

// Applies (length - k) / s + 1 three times. With kernels 127, 7, 3 and strides 64, 3, 2, 16000
// samples shrink to 249, then 81, then 40 frames.
int32_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples) {
  if (hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
  int64_t length = n_samples;
  for (size_t i = 0; i < 3; ++i) {
    const int64_t k = hp.conv_kernel_sizes[i];
    const int64_t s = hp.conv_strides[i];
    // The length test must precede the division: C++ rounds toward zero, so length 2 with kernel 3
    // and stride 2 would give (-1) / 2 + 1 = 1, a frame that doesn't exist.
    if (k < 1 || s < 1 || length < k) return 0;
    length = (length - k) / s + 1;
  }
  // A count too large for the return type is reported as 0, just like input that is too short.
  return length > INT32_MAX ? 0 : static_cast<int32_t>(length);
}

MoonshineEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w,
                                          const MoonshineHParams& hp, int32_t n_samples, bool use_flash) {
  MoonshineEncoderGraph g;
  if (ctx == nullptr || n_samples <= 0) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)",
               static_cast<void*>(ctx), n_samples);
    return g;
  }
  const int32_t T = encoder_frames(hp, n_samples);
  if (T < 1) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
               n_samples);
    return g;
  }
  g.T_enc = T;
  // The input has exactly n_samples elements, so audio of another length needs another graph.
  g.audio = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples);
  debug_keep_named(g.audio, "enc.audio.in");
  ggml_set_input(g.audio);
  g.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
  tensor_set_name(g.positions, "enc.pos_ids");
  ggml_set_input(g.positions);

  const auto& s = hp.conv_strides;
  ggml_tensor* x = conv1d_im2col(ctx, w.conv0_w, ggml_reshape_2d(ctx, g.audio, n_samples, 1), s[0], 0, 1);
  x = ggml_tanh(ctx, x);
  g.conv1 = debug_keep_named(frame_major(ctx, x), "enc.conv1.out");  // [c0, L1]
  const int64_t c0 = g.conv1->ne[0];
  const int64_t L1 = g.conv1->ne[1];
  // ggml forms groups along the third dimension, which is 1 here, so mean and variance are taken
  // over all channels and frames together.
  ggml_tensor* n = ggml_group_norm(ctx, ggml_reshape_4d(ctx, g.conv1, c0, L1, 1, 1), hp.groupnorm_num_groups,
                                   hp.groupnorm_eps);
  // Channels come first in this layout, so the per-channel weight and bias broadcast over the
  // frames.
  n = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, n, c0, L1), w.conv_norm_w), w.conv_norm_b);
  g.groupnorm = debug_keep_named(n, "enc.groupnorm.out");
  x = ggml_gelu_erf(ctx, stem_conv(ctx, g.groupnorm, w.conv1_w, w.conv1_b, s[1]));
  g.conv2 = debug_keep_named(frame_major(ctx, x), "enc.conv2.out");
  x = ggml_gelu_erf(ctx, stem_conv(ctx, g.conv2, w.conv2_w, w.conv2_b, s[2]));
  g.conv3 = debug_keep_named(frame_major(ctx, x), "enc.conv3.out");

  const rotary_encdec::AttentionShape shape = encoder_attention(hp, use_flash);
  const rotary_encdec::Rotary rotary = encoder_rotary(hp);
  x = g.conv3;
  char name[64];
  for (size_t i = 0; i < w.encoder.size(); ++i) {
    // The null argument means the layers get no mask, as one unpadded clip needs none.
    x = rotary_encdec::encoder_layer(ctx, x, w.encoder[i], shape, rotary, g.positions, nullptr);
    std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
    g.blocks.push_back(debug_keep_named(x, name));
  }
  g.output = layer_norm(ctx, x, w.enc_final_norm, nullptr);
  tensor_set_name(g.output, "enc.final");
  ggml_set_output(g.output);
  debug_keep_tensor(g.output);
  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) {
    log_printf(TRANSCRIBE_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
    return g;
  }
  // Walks back from the output and adds each node it depends on, so the whole encoder enters the
  // graph here.
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

}  // namespace transcribe::moonshine
