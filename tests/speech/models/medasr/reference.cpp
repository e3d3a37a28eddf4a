/*
 * Computes CTC logits in plain doubles straight from the weights of a loaded model.
 * reference_logits cuts the features into rows, runs them through a dense layer, two stride-2
 * convolutions and a second dense layer, then through the blocks in order, and ends with a norm
 * and the CTC projection. Data moves as [time][channel] matrices that the helpers return by value,
 * so no state is kept between calls. Weights are read from the ggml tensors on use, so the model
 * must stay loaded for the whole call.
 */
#include "tests/speech/models/medasr/reference.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "tests/speech/kit/matrix_reference.h"
#include "tests/speech/kit/reference_ops.h"

namespace medasr_test {
namespace {

using speech_test::Matrix;

std::vector<double> read(const ggml_tensor* t) {
  return speech_test::ref::values(t);
}

// y = W x (+ b), W stored input-innermost with `out` rows.
Matrix linear(const Matrix& x, const ggml_tensor* w, size_t out, const ggml_tensor* b = nullptr) {
  return speech_test::matrix_linear(x, w, b, out);
}

Matrix layer_norm(const Matrix& x, const ggml_tensor* w, double eps) {
  return speech_test::matrix_layer_norm(x, w, nullptr, eps);
}

Matrix relu(Matrix x) {
  for (auto& row : x)
    for (double& v : row) v = std::max(v, 0.0);
  return x;
}

double silu(double v) {
  return v / (1.0 + std::exp(-v));
}

// The shape comes from a, so b must have at least as many rows and columns.
Matrix weighted(const Matrix& a, double wa, const Matrix& b, double wb) {
  Matrix y = a;
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) y[t][c] = wa * a[t][c] + wb * b[t][c];
  return y;
}

// No padding is added, so x needs at least K frames. Ten frames with K = 5 give (10 - 5) / 2 + 1 =
// 3 outputs, starting at frames 0, 2 and 4.
Matrix conv_stride2(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b) {
  const int K = static_cast<int>(w->ne[0]);
  const size_t in = static_cast<size_t>(w->ne[1]);
  const size_t out = static_cast<size_t>(w->ne[2]);
  const std::vector<double> W = read(w);
  const std::vector<double> B = read(b);
  const int T2 = (static_cast<int>(x.size()) - K) / 2 + 1;
  Matrix y(static_cast<size_t>(T2), std::vector<double>(out));
  for (int t = 0; t < T2; ++t)
    for (size_t o = 0; o < out; ++o) {
      double s = B[o];
      // The kernel tap runs innermost, then the input channel, then the output channel: with in =
      // 4 and K = 5, o = 1, i = 2, k = 3 reads W[(4 + 2) * 5 + 3] = W[33].
      for (size_t i = 0; i < in; ++i)
        for (int k = 0; k < K; ++k) s += W[(o * in + i) * K + k] * x[static_cast<size_t>(2 * t + k)][i];
      y[static_cast<size_t>(t)][o] = std::max(s, 0.0);
    }
  return y;
}

Matrix feed_forward(const Matrix& x, const ggml_tensor* up, const ggml_tensor* down, size_t inner) {
  Matrix h = linear(x, up, inner);
  for (auto& row : h)
    for (double& v : row) v = silu(v);
  return linear(h, down, x[0].size());
}

// Positions enter through the rotation of queries and keys; the values stay unrotated, so v can be
// const.
Matrix attention(const Matrix& x, const transcribe::medasr::MedAsrBlock& b, int heads, double base) {
  const size_t d = x[0].size();
  Matrix q = linear(x, b.attn_q, d);
  Matrix k = linear(x, b.attn_k, d);
  const Matrix v = linear(x, b.attn_v, d);
  speech_test::matrix_rope_split_half(q, heads, base);
  speech_test::matrix_rope_split_half(k, heads, base);
  return linear(speech_test::matrix_attention(q, k, v, heads), b.attn_o, d);
}

Matrix conv_module(const Matrix& x, const transcribe::medasr::MedAsrBlock& b, int kernel,
                   const std::vector<float>& scale, const std::vector<float>& shift) {
  const size_t T = x.size();
  const size_t d = x[0].size();
  const Matrix p = linear(x, b.pw1, 2 * d);
  Matrix g(T, std::vector<double>(d));
  // Gated linear unit: the first d channels of p are the values and the last d, through a sigmoid,
  // their gates.
  for (size_t t = 0; t < T; ++t)
    for (size_t c = 0; c < d; ++c) g[t][c] = p[t][c] / (1.0 + std::exp(-p[t][d + c]));
  const std::vector<double> K = read(b.dw);
  const int left = (kernel - 1) / 2;
  Matrix y(T, std::vector<double>(d));
  for (size_t t = 0; t < T; ++t)
    for (size_t c = 0; c < d; ++c) {
      double s = 0.0;
      for (int k = 0; k < kernel; ++k) {
        // The window is centred and frames outside the input count as zero: with kernel = 5, left
        // is 2, so t = 0 skips src -2 and -1 and sums frames 0 to 2.
        const long src = static_cast<long>(t) + k - left;
        if (src >= 0 && src < static_cast<long>(T)) s += K[c * kernel + k] * g[static_cast<size_t>(src)][c];
      }
      // A fixed scale and shift per channel comes before the activation, so no statistics are
      // taken over the frames of the input.
      y[t][c] = silu(s * scale[c] + shift[c]);
    }
  return linear(y, b.pw2, d);
}

}  // namespace

std::vector<std::vector<double>> reference_logits(const transcribe::medasr::MedAsrModel& model,
                                                  const std::vector<float>& features, int frames) {
  const auto& hp = model.hparams;
  const auto& w = model.tensors;
  const size_t d = static_cast<size_t>(hp.hidden);
  const double eps = hp.layer_norm_eps;
  Matrix x(static_cast<size_t>(frames));
  for (int t = 0; t < frames; ++t)
    x[static_cast<size_t>(t)].assign(features.begin() + t * hp.num_mels,
                                     features.begin() + (t + 1) * hp.num_mels);
  x = relu(linear(x, w.dense0_w, d, w.dense0_b));
  x = conv_stride2(conv_stride2(x, w.conv0_w, w.conv0_b), w.conv1_w, w.conv1_b);
  x = linear(x, w.dense1_w, d, w.dense1_b);
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    const auto& b = w.blocks[i];
    const size_t inner = static_cast<size_t>(hp.intermediate);
    // The first weight scales the skip path and the second the module's output.
    const Matrix C = weighted(x, hp.ff_residual_w0,
                              feed_forward(layer_norm(x, b.norm_ff1, eps), b.ff1_up, b.ff1_down, inner),
                              hp.ff_residual_w1);
    const Matrix L =
        weighted(C, 1.0, attention(layer_norm(C, b.norm_attn, eps), b, hp.n_heads, hp.rope_theta), 1.0);
    const Matrix P =
        conv_module(layer_norm(L, b.norm_conv, eps), b, hp.conv_kernel, model.bn_scale[i], model.bn_shift[i]);
    const Matrix Q = weighted(L, hp.conv_residual_w0, P, hp.conv_residual_w1);
    const Matrix U = weighted(Q, hp.ff_residual_w0,
                              feed_forward(layer_norm(Q, b.norm_ff2, eps), b.ff2_up, b.ff2_down, inner),
                              hp.ff_residual_w1);
    x = layer_norm(U, b.norm_post, eps);
  }
  x = layer_norm(x, w.out_norm, eps);
  return linear(x, w.ctc_w, static_cast<size_t>(hp.vocab_size), w.ctc_b);
}

}  // namespace medasr_test
