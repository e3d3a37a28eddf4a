/*
 * Computes the encoder's output with plain double-precision loops over matrices held as
 * [time][channel]. reference_encoder transposes the mel input, shortens it in time with two
 * subsample calls, and passes it through the blocks in order, where ff_half, attention and
 * conv_module each take their weights from the block at hand. The helpers keep no state: weights
 * are read from the loaded model's tensors on each call, so the model must stay loaded until the
 * result is returned.
 */
#include "tests/speech/models/gigaam/reference.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "tests/speech/kit/matrix_reference.h"
#include "tests/speech/kit/reference_ops.h"

namespace gigaam_test {
namespace {

using speech_test::Matrix;
using speech_test::matrix_add;
using transcribe::ConformerLayerWeights;

std::vector<double> read(const ggml_tensor* t) {
  return speech_test::ref::values(t);
}

Matrix linear(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b) {
  return speech_test::matrix_linear(x, w, b);
}

Matrix layer_norm(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b) {
  return speech_test::matrix_layer_norm(x, w, b, 1e-5);
}

double silu(double v) {
  return v / (1.0 + std::exp(-v));
}

Matrix ff_half(const Matrix& x, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1, ggml_tensor* b1,
               ggml_tensor* w2, ggml_tensor* b2) {
  // The normalised copy feeds only the branch; the sum below starts from x as it came in.
  Matrix h = linear(layer_norm(x, nw, nb), w1, b1);
  for (auto& row : h)
    for (double& v : row) v = silu(v);
  // The branch enters with weight 0.5; the attention and convolution sums in reference_encoder
  // leave this argument at its default.
  return matrix_add(x, linear(h, w2, b2), 0.5);
}

// Stride-2 convolution with padding (K-1)/2, bias and ReLU; x is [time][channel].
Matrix subsample(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b) {
  const int K = static_cast<int>(w->ne[0]);
  const size_t in = static_cast<size_t>(w->ne[1]);
  const size_t out = static_cast<size_t>(w->ne[2]);
  const int pad = (K - 1) / 2;
  const std::vector<double> W = read(w);
  const std::vector<double> B = read(b);
  const int T = static_cast<int>(x.size());
  // With K = 3 the padding is 1, so 7 frames give (7 + 2 - 3) / 2 + 1 = 4, and a second pass turns
  // those 4 into 2.
  const int T2 = (T + 2 * pad - K) / 2 + 1;
  Matrix y(static_cast<size_t>(T2), std::vector<double>(out));
  for (int t = 0; t < T2; ++t)
    for (size_t o = 0; o < out; ++o) {
      double s = B[o];
      for (size_t i = 0; i < in; ++i)
        for (int k = 0; k < K; ++k) {
          // Frames outside the input count as zero and are skipped: for K = 3 and t = 0 the kernel
          // covers frames -1, 0 and 1, and only the last two add to the sum. In W the kernel index
          // runs fastest, then the input channel, then the output channel.
          const int src = 2 * t + k - pad;
          if (src >= 0 && src < T) s += W[(o * in + i) * K + k] * x[static_cast<size_t>(src)][i];
        }
      y[static_cast<size_t>(t)][o] = std::max(s, 0.0);
    }
  return y;
}

// Rotary encoding per head, dimension i paired with i + head_dim/2, base 5000.
Matrix attention(const Matrix& a, const ConformerLayerWeights& w, int heads) {
  Matrix r = a;
  // The rotation acts on the input, before the query and key projections, and the values are
  // projected from the unrotated a. Rotating after the projections would give other numbers.
  speech_test::matrix_rope_split_half(r, heads, 5000.0);
  const Matrix q = linear(r, w.q_w, w.q_b);
  const Matrix k = linear(r, w.k_w, w.k_b);
  const Matrix v = linear(a, w.v_w, w.v_b);
  return linear(speech_test::matrix_attention(q, k, v, heads), w.out_w, w.out_b);
}

Matrix conv_module(const Matrix& x, const ConformerLayerWeights& w, int kernel) {
  const Matrix p = linear(x, w.pw1_w, w.pw1_b);
  const size_t T = x.size();
  const size_t d = x[0].size();
  Matrix g(T, std::vector<double>(d));
  // The first projection yields 2 * d channels: the first d are the signal, and the sigmoid of
  // channel d + c gates channel c.
  for (size_t t = 0; t < T; ++t)
    for (size_t c = 0; c < d; ++c) g[t][c] = p[t][c] / (1.0 + std::exp(-p[t][d + c]));
  const std::vector<double> K = read(w.dw_w);
  const std::vector<double> KB = read(w.dw_b);
  // For an odd kernel this keeps the number of frames, which the residual sum in reference_encoder
  // relies on. Each channel has its own kernel, at K[c * kernel].
  const int pad = (kernel - 1) / 2;
  Matrix y(T, std::vector<double>(d));
  for (size_t t = 0; t < T; ++t)
    for (size_t c = 0; c < d; ++c) {
      double s = KB[c];
      for (int k = 0; k < kernel; ++k) {
        const long src = static_cast<long>(t) + k - pad;
        if (src >= 0 && src < static_cast<long>(T)) s += K[c * kernel + k] * g[static_cast<size_t>(src)][c];
      }
      y[t][c] = s;
    }
  y = layer_norm(y, w.conv_ln_w, w.conv_ln_b);
  for (auto& row : y)
    for (double& v : row) v = silu(v);
  return linear(y, w.pw2_w, w.pw2_b);
}

}  // namespace

std::vector<std::vector<double>> reference_encoder(const transcribe::gigaam::GigaamModel& model,
                                                   const std::vector<float>& mel, int frames) {
  const auto& hp = model.hparams;
  const auto& w = model.tensors;
  Matrix x(static_cast<size_t>(frames), std::vector<double>(static_cast<size_t>(hp.num_mels)));
  // The input stores all frames of one mel band together, so band m starts at m * frames; x wants
  // one row per frame.
  for (int m = 0; m < hp.num_mels; ++m)
    for (int t = 0; t < frames; ++t)
      x[static_cast<size_t>(t)][static_cast<size_t>(m)] = mel[static_cast<size_t>(m) * frames + t];
  x = subsample(subsample(x, w.conv0_w, w.conv0_b), w.conv2_w, w.conv2_b);
  for (const auto& b : w.blocks) {
    const Matrix x1 = ff_half(x, b.ff1_norm_w, b.ff1_norm_b, b.ff1_w1, b.ff1_b1, b.ff1_w2, b.ff1_b2);
    const Matrix x2 = matrix_add(x1, attention(layer_norm(x1, b.att_norm_w, b.att_norm_b), b, hp.n_heads));
    const Matrix x3 =
        matrix_add(x2, conv_module(layer_norm(x2, b.conv_norm_w, b.conv_norm_b), b, hp.conv_kernel));
    x = layer_norm(ff_half(x3, b.ff2_norm_w, b.ff2_norm_b, b.ff2_w1, b.ff2_b1, b.ff2_w2, b.ff2_b2),
                   b.final_norm_w, b.final_norm_b);
  }
  return x;
}

}  // namespace gigaam_test
