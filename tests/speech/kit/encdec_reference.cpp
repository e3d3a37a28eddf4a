/*
 * Runs the encoder and the decoder with explicit loops over row-major doubles, as an independent
 * result to compare graphs with. The encoder path turns mel bands into subsampled frames, then
 * passes them through the conformer layers. Its rows can be handed to the decoder, which attends
 * over them in every layer and ends in raw logits. Convolutions, norms and relative attention come
 * from the shared reference operations; the decoder's plain attention is written out here.
 */
#include "tests/speech/kit/encdec_reference.h"

#include <algorithm>
#include <cmath>

#include "tests/speech/kit/reference_ops.h"

namespace speech_test {
namespace {

using ref::conv3x3;
using ref::Image;
using ref::layer_norm;
using ref::pointwise;
using ref::relu;
using ref::silu;
using transcribe::BatchNormConformerLayer;
using transcribe::ConformerDims;
using transcribe::ConformerLayerWeights;
using transcribe::PreEncodeWeights;

Rows pre_encode(const PreEncodeWeights& w, const ConformerDims& dims, int n_bands,
                const std::vector<float>& mel, int frames) {
  Image x;
  x.c = 1;
  x.h = frames;
  x.w = n_bands;
  x.v.resize(static_cast<size_t>(frames) * n_bands);
  // Transposes the input: mel keeps all frames of one band together, while the image has time as
  // its height and bands as its width, so both are subsampled.
  for (int f = 0; f < n_bands; ++f)
    for (int t = 0; t < frames; ++t) x.at(0, t, f) = mel[static_cast<size_t>(f) * frames + t];
  const int C = static_cast<int>(dims.channels);
  x = conv3x3(x, w.conv0_w, w.conv0_b, C, false);
  relu(x);
  x = pointwise(conv3x3(x, w.conv2_w, w.conv2_b, C, true), w.conv3_w, w.conv3_b);
  relu(x);
  x = pointwise(conv3x3(x, w.conv5_w, w.conv5_b, C, true), w.conv6_w, w.conv6_b);
  relu(x);
  Rows flat(static_cast<size_t>(x.h) * C * x.w);
  // Each frame becomes one row with the bands of channel 0 first, then those of channel 1. With C
  // = 2 and 16 bands, frame 1, channel 1, band 3 lands at (1 * 2 + 1) * 16 + 3 = 51. Swapping the
  // two inner loops' roles would pair the values with the wrong columns of the output projection.
  for (int t = 0; t < x.h; ++t)
    for (int c = 0; c < C; ++c)
      for (int f = 0; f < x.w; ++f) flat[(static_cast<size_t>(t) * C + c) * x.w + f] = x.at(c, t, f);
  return reference_linear(flat, C * x.w, static_cast<int>(dims.d_model), w.out_w, w.out_b);
}

void add_into(Rows& x, const Rows& y) {
  for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
}

// Attention of query rows over key/value rows, `causal` limiting row i to keys 0..i.
Rows attend(const Rows& q, const Rows& k, const Rows& v, int d, int H, bool causal) {
  // Heads are consecutive column ranges, so H has to divide d: with d = 8 and H = 2, head 1 covers
  // columns 4 to 7.
  const int dh = d / H;
  const int n = static_cast<int>(q.size()) / d, m = static_cast<int>(k.size()) / d;
  Rows out(q.size(), 0.0);
  for (int head = 0; head < H; ++head)
    for (int i = 0; i < n; ++i) {
      // The causal case assumes at least as many keys as queries, which holds for self-attention
      // because both come from the same rows.
      const int limit = causal ? i + 1 : m;
      std::vector<double> s(limit);
      double mx = -INFINITY;
      for (int j = 0; j < limit; ++j) {
        double acc = 0;
        for (int e = 0; e < dh; ++e)
          acc +=
              q[static_cast<size_t>(i) * d + head * dh + e] * k[static_cast<size_t>(j) * d + head * dh + e];
        s[j] = acc / std::sqrt(static_cast<double>(dh));
        mx = std::max(mx, s[j]);
      }
      double sum = 0;
      // Subtracting the maximum makes the largest exponent 0, so large scores cannot overflow.
      // Scores 1000 and 999 become 1 and 0.368, and dividing by their sum below gives weights of
      // about 0.731 and 0.269.
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (int j = 0; j < limit; ++j)
        for (int e = 0; e < dh; ++e)
          out[static_cast<size_t>(i) * d + head * dh + e] +=
              s[j] / sum * v[static_cast<size_t>(j) * d + head * dh + e];
    }
  return out;
}

}  // namespace

std::vector<double> tensor_values(const ggml_tensor* t) {
  return ref::values(t);
}

Rows reference_linear(const Rows& x, int in, int out, const ggml_tensor* w, const ggml_tensor* b) {
  return ref::linear(x, in, out, w, b);
}

Rows reference_conformer_encoder(const PreEncodeWeights& pre,
                                 const std::vector<BatchNormConformerLayer>& layers,
                                 const ConformerDims& dims, int n_bands, const std::vector<float>& mel,
                                 int n_frames) {
  const int d = static_cast<int>(dims.d_model);
  const int ff = static_cast<int>(dims.d_ff);
  Rows x = pre_encode(pre, dims, n_bands, mel, n_frames);
  const int T = static_cast<int>(x.size()) / d;
  // Relative offsets between T frames run from -(T - 1) to T - 1, hence 2T - 1 rows: 7 for T = 4.
  // One table serves every layer because no layer changes the frame count.
  const Rows table = ref::rel_position_table(2 * T - 1, T - 1, d);
  for (const BatchNormConformerLayer& l : layers) {
    const ConformerLayerWeights& w = l.block;
    // The feed-forward helper takes the unnormalised x with its norm weights, and its result
    // replaces x. Attention and convolution instead get an already normalised input and are added
    // to x here.
    x = ref::conformer_feed_forward(x, d, ff, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2,
                                    w.ff1_b2);
    add_into(x, ref::rel_attention(w, d, static_cast<int>(dims.n_heads),
                                   layer_norm(x, d, w.att_norm_w, w.att_norm_b), table));
    add_into(x, ref::conv_module(w, d, static_cast<int>(dims.conv_kernel),
                                 layer_norm(x, d, w.conv_norm_w, w.conv_norm_b),
                                 {l.bn_weight, l.bn_bias, l.bn_mean, l.bn_var}));
    x = ref::conformer_feed_forward(x, d, ff, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2,
                                    w.ff2_b2);
    // This norm replaces x with no residual around it, and it closes each layer, so nothing is
    // left to normalise after the loop.
    x = layer_norm(x, d, w.final_norm_w, w.final_norm_b);
  }
  return x;
}

// Pre-norm decoder: each sub-block reads a normalised copy of x and adds its output back to the
// unnormalised x. Logits come back for every token, not only the last. Nothing is bounds-checked,
// so token ids must lie within the embedding and the token count within the position table.
Rows reference_decoder_logits(const transcribe::encdec::DecoderWeights& w,
                              const transcribe::encdec::DecoderSpec& spec, const Rows& encoder,
                              const std::vector<int32_t>& tokens) {
  const int D = spec.d_model, H = spec.n_heads;
  const int n = static_cast<int>(tokens.size());
  const std::vector<double> emb = tensor_values(w.token_embd), pos = tensor_values(w.pos_enc);
  Rows x(static_cast<size_t>(n) * D);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < D; ++c)
      x[static_cast<size_t>(i) * D + c] =
          emb[static_cast<size_t>(tokens[i]) * D + c] + pos[static_cast<size_t>(i) * D + c];
  x = layer_norm(x, D, w.embed_norm_w, w.embed_norm_b);
  for (const auto& l : w.layers) {
    Rows h = layer_norm(x, D, l.norm_self_w, l.norm_self_b);
    Rows a = attend(reference_linear(h, D, D, l.self_q_w, l.self_q_b),
                    reference_linear(h, D, D, l.self_k_w, l.self_k_b),
                    reference_linear(h, D, D, l.self_v_w, l.self_v_b), D, H, true);
    add_into(x, reference_linear(a, D, D, l.self_o_w, l.self_o_b));
    h = layer_norm(x, D, l.norm_cross_w, l.norm_cross_b);
    // Queries come from the decoder state, renormalised after the self-attention residual, while
    // keys and values come from the encoder rows. Those rows must therefore be D wide, but their
    // number may differ from n.
    a = attend(reference_linear(h, D, D, l.cross_q_w, l.cross_q_b),
               reference_linear(encoder, D, D, l.cross_k_w, l.cross_k_b),
               reference_linear(encoder, D, D, l.cross_v_w, l.cross_v_b), D, H, false);
    add_into(x, reference_linear(a, D, D, l.cross_o_w, l.cross_o_b));
    h = layer_norm(x, D, l.norm_ff_w, l.norm_ff_b);
    // The inner width is read from the matrix itself, whose ne[1] is its output count.
    const int F = static_cast<int>(l.ff_in_w->ne[1]);
    Rows u = reference_linear(h, D, F, l.ff_in_w, l.ff_in_b);
    // The choice matters for negative inputs: -1 becomes 0 under ReLU but about -0.269 under SiLU.
    for (double& e : u) e = spec.relu ? std::max(e, 0.0) : silu(e);
    add_into(x, reference_linear(u, F, D, l.ff_out_w, l.ff_out_b));
  }
  x = layer_norm(x, D, w.final_norm_w, w.final_norm_b);
  const int V = static_cast<int>(w.head_w->ne[1]);
  return reference_linear(x, D, V, w.head_w, w.head_b);
}

}  // namespace speech_test
