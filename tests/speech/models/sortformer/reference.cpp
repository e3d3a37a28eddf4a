/*
 * Computes the speaker probabilities in doubles, straight from the weight tensors of a loaded
 * diarizer. The input is scaled, passed through the conformer layers, projected to the transformer
 * width, run through the transformer blocks and turned into probabilities by the head. Matrices
 * are flat vectors without a stored shape, so each helper is told the row width and those that
 * need the frame count divide by it. The conformer helpers return only the change a module makes,
 * and reference_network does the normalising and adding around them, while transformer_block
 * includes its own residuals and norms.
 */
#include "tests/speech/models/sortformer/reference.h"

#include <cmath>

#include "speech/core/diarizer/sortformer_weights.h"
#include "tests/speech/kit/reference_ops.h"

namespace sortformer_test {
namespace {

namespace ref = speech_test::ref;

using transcribe::ConformerLayerWeights;
using transcribe::sortformer::SortformerDiarizer;
using transcribe::sortformer::SortformerLayerWeights;
using transcribe::sortformer::SortformerTransformerBlock;
using Mat = std::vector<double>;  // frame-major rows
using ref::layer_norm;
using ref::linear;
using ref::sigmoid;
using ref::silu;

// Adds in place over the length of x, so y must be at least as long. The scale of 0.5 serves the
// half-weighted feed-forward steps.
void add(Mat& x, const Mat& y, double scale = 1.0) {
  for (size_t i = 0; i < x.size(); ++i) x[i] += scale * y[i];
}

Mat feed_forward(const Mat& x, int d, const ggml_tensor* w1, const ggml_tensor* b1, const ggml_tensor* w2,
                 const ggml_tensor* b2) {
  // The inner width is read from the weight itself: ggml stores a matrix as {inputs, outputs}, so
  // ne[1] is the output count.
  const int f = static_cast<int>(w1->ne[1]);
  Mat h = linear(x, d, f, w1, b1);
  for (double& v : h) v = silu(v);
  return linear(h, f, d, w2, b2);
}

// Relative positions i - j of query i and key j, sin/cos interleaved.
Mat attention(const ConformerLayerWeights& w, const Mat& x, int d, int H) {
  // With T = 3 the distances i - j run from 2 to -2, which makes 2T - 1 = 5 table rows.
  const int T = static_cast<int>(x.size()) / d;
  return ref::rel_attention(w, d, H, x, ref::rel_position_table(2 * T - 1, T - 1, d));
}

// The batch-norm tensors sit beside the shared block, not in it, so they are passed separately.
// They include the stored running mean and variance.
Mat conv_module(const SortformerLayerWeights& lw, const Mat& x, int d, int K) {
  return ref::conv_module(lw.block, d, K, x,
                          {lw.bn_weight, lw.bn_bias, lw.bn_running_mean, lw.bn_running_var});
}

// Normalises after each residual addition, whereas the conformer modules are given normalised
// input. H must divide E, since each head takes E / H consecutive dimensions. There is no mask:
// every frame attends to all T frames.
Mat transformer_block(const SortformerTransformerBlock& w, const Mat& x, int E, int H) {
  const int T = static_cast<int>(x.size()) / E, h = E / H;
  const Mat q = linear(x, E, E, w.q_w, w.q_b), k = linear(x, E, E, w.k_w, w.k_b),
            v = linear(x, E, E, w.v_w, w.v_b);
  Mat ctx(x.size(), 0.0);
  for (int head = 0; head < H; ++head)
    for (int i = 0; i < T; ++i) {
      std::vector<double> s(T);
      double mx = -INFINITY, sum = 0;
      for (int j = 0; j < T; ++j) {
        double acc = 0;
        for (int e = 0; e < h; ++e)
          acc += q[static_cast<size_t>(i) * E + head * h + e] * k[static_cast<size_t>(j) * E + head * h + e];
        // Scaled by the width of one head, not by E.
        s[j] = acc / std::sqrt(static_cast<double>(h));
        mx = std::max(mx, s[j]);
      }
      // Softmax with the maximum subtracted first: the largest term becomes exp(0) = 1, so nothing
      // overflows and the sum is at least 1. Scores 1 and 3 become 0.135 and 1, which gives
      // weights of about 0.12 and 0.88.
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (int j = 0; j < T; ++j)
        for (int e = 0; e < h; ++e)
          ctx[static_cast<size_t>(i) * E + head * h + e] +=
              s[j] / sum * v[static_cast<size_t>(j) * E + head * h + e];
    }
  Mat a = linear(ctx, E, E, w.out_w, w.out_b);
  add(a, x);
  a = layer_norm(a, E, w.norm_1_w, w.norm_1_b);
  const int F = static_cast<int>(w.ff_in_w->ne[1]);
  Mat f = linear(a, E, F, w.ff_in_w, w.ff_in_b);
  // ReLU here, where the conformer feed-forward uses SiLU.
  for (double& e : f) e = std::max(e, 0.0);
  f = linear(f, F, E, w.ff_out_w, w.ff_out_b);
  add(f, a);
  return layer_norm(f, E, w.norm_2_w, w.norm_2_b);
}

}  // namespace

std::vector<double> reference_network(const SortformerDiarizer& diar, const std::vector<double>& input) {
  const auto& hp = diar.hparams;
  const int d = hp.enc_d_model;
  Mat x = input;
  // The pre-encoded input is scaled by the square root of the width before the first layer: for d
  // = 16 every value is multiplied by 4.
  for (double& v : x) v *= std::sqrt(static_cast<double>(d));
  for (const SortformerLayerWeights& lw : diar.conformer.layers) {
    const ConformerLayerWeights& w = lw.block;
    // The module's result is a complete new matrix before add changes x, so it is computed from
    // the old x throughout. The order of the four modules matters, as each reads the sum left by
    // the one before.
    add(x,
        feed_forward(layer_norm(x, d, w.ff1_norm_w, w.ff1_norm_b), d, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2),
        0.5);
    add(x, attention(w, layer_norm(x, d, w.att_norm_w, w.att_norm_b), d, hp.enc_n_heads));
    add(x, conv_module(lw, layer_norm(x, d, w.conv_norm_w, w.conv_norm_b), d, hp.enc_conv_kernel));
    add(x,
        feed_forward(layer_norm(x, d, w.ff2_norm_w, w.ff2_norm_b), d, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2),
        0.5);
    x = layer_norm(x, d, w.final_norm_w, w.final_norm_b);
  }
  const int E = hp.tf_d_model, S = hp.max_speakers;
  x = linear(x, d, E, diar.head.encoder_proj_w, diar.head.encoder_proj_b);
  for (const SortformerTransformerBlock& block : diar.head.blocks)
    x = transformer_block(block, x, E, hp.tf_n_heads);
  // The ReLU is applied on both sides of fc1, so negative transformer outputs are dropped before
  // the first head layer as well.
  for (double& v : x) v = std::max(v, 0.0);
  x = linear(x, E, E, diar.head.fc1_w, diar.head.fc1_b);
  for (double& v : x) v = std::max(v, 0.0);
  x = linear(x, E, S, diar.head.single_spk_head_w, diar.head.single_spk_head_b);
  // A sigmoid for each speaker, not a softmax across them: the values of a frame need not sum to
  // 1, and several speakers can be active at once.
  for (double& v : x) v = sigmoid(v);
  return x;
}

}  // namespace sortformer_test
