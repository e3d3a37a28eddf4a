#include "tests/speech/models/gigaam/reference.h"

#include <algorithm>
#include <cmath>

#include "ggml-backend.h"
#include "ggml.h"

namespace gigaam_test {
namespace {

using transcribe::ConformerLayerWeights;
using Matrix = std::vector<std::vector<double>>;  // [time][channel]

std::vector<double> read(const ggml_tensor* t) {
  std::vector<float> f(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, f.data(), 0, f.size() * sizeof(float));
  return {f.begin(), f.end()};
}

// y = W x + b with W stored input-innermost: in = ne[0] * ne[1] / out for pointwise kernels.
Matrix linear(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b) {
  const size_t out = static_cast<size_t>(b->ne[0]);
  const size_t in = x[0].size();
  const std::vector<double> W = read(w);
  const std::vector<double> B = read(b);
  Matrix y(x.size(), std::vector<double>(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t o = 0; o < out; ++o) {
      double s = B[o];
      for (size_t i = 0; i < in; ++i) s += W[o * in + i] * x[t][i];
      y[t][o] = s;
    }
  return y;
}

Matrix layer_norm(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b) {
  const std::vector<double> W = read(w);
  const std::vector<double> B = read(b);
  Matrix y = x;
  for (auto& row : y) {
    double mean = 0.0, var = 0.0;
    for (double v : row) mean += v;
    mean /= static_cast<double>(row.size());
    for (double v : row) var += (v - mean) * (v - mean);
    var /= static_cast<double>(row.size());
    for (size_t c = 0; c < row.size(); ++c) row[c] = (row[c] - mean) / std::sqrt(var + 1e-5) * W[c] + B[c];
  }
  return y;
}

double silu(double v) {
  return v / (1.0 + std::exp(-v));
}

Matrix add(Matrix a, const Matrix& b, double scale = 1.0) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += scale * b[t][c];
  return a;
}

Matrix ff_half(const Matrix& x, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* w1, ggml_tensor* b1,
               ggml_tensor* w2, ggml_tensor* b2) {
  Matrix h = linear(layer_norm(x, nw, nb), w1, b1);
  for (auto& row : h)
    for (double& v : row) v = silu(v);
  return add(x, linear(h, w2, b2), 0.5);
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
  const int T2 = (T + 2 * pad - K) / 2 + 1;
  Matrix y(static_cast<size_t>(T2), std::vector<double>(out));
  for (int t = 0; t < T2; ++t)
    for (size_t o = 0; o < out; ++o) {
      double s = B[o];
      for (size_t i = 0; i < in; ++i)
        for (int k = 0; k < K; ++k) {
          const int src = 2 * t + k - pad;
          if (src >= 0 && src < T) s += W[(o * in + i) * K + k] * x[static_cast<size_t>(src)][i];
        }
      y[static_cast<size_t>(t)][o] = std::max(s, 0.0);
    }
  return y;
}

// Rotary encoding per head, dimension i paired with i + head_dim/2, base 5000.
Matrix rotate(const Matrix& a, int heads) {
  Matrix r = a;
  const size_t d = a[0].size();
  const size_t hd = d / static_cast<size_t>(heads);
  const size_t half = hd / 2;
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t h = 0; h < static_cast<size_t>(heads); ++h)
      for (size_t i = 0; i < half; ++i) {
        const double theta = static_cast<double>(t) * std::pow(5000.0, -2.0 * static_cast<double>(i) / hd);
        const double x0 = a[t][h * hd + i];
        const double x1 = a[t][h * hd + half + i];
        r[t][h * hd + i] = x0 * std::cos(theta) - x1 * std::sin(theta);
        r[t][h * hd + half + i] = x0 * std::sin(theta) + x1 * std::cos(theta);
      }
  return r;
}

Matrix attention(const Matrix& a, const ConformerLayerWeights& w, int heads) {
  const Matrix r = rotate(a, heads);
  const Matrix q = linear(r, w.q_w, w.q_b);
  const Matrix k = linear(r, w.k_w, w.k_b);
  const Matrix v = linear(a, w.v_w, w.v_b);
  const size_t T = a.size();
  const size_t d = a[0].size();
  const size_t hd = d / static_cast<size_t>(heads);
  Matrix h(T, std::vector<double>(d, 0.0));
  for (size_t hh = 0; hh < static_cast<size_t>(heads); ++hh)
    for (size_t tq = 0; tq < T; ++tq) {
      std::vector<double> s(T);
      double mx = -1e300;
      for (size_t tk = 0; tk < T; ++tk) {
        double dot = 0.0;
        for (size_t j = 0; j < hd; ++j) dot += q[tq][hh * hd + j] * k[tk][hh * hd + j];
        mx = std::max(mx, s[tk] = dot / std::sqrt(static_cast<double>(hd)));
      }
      double z = 0.0;
      for (double& x : s) z += (x = std::exp(x - mx));
      for (size_t tk = 0; tk < T; ++tk)
        for (size_t j = 0; j < hd; ++j) h[tq][hh * hd + j] += s[tk] / z * v[tk][hh * hd + j];
    }
  return linear(h, w.out_w, w.out_b);
}

Matrix conv_module(const Matrix& x, const ConformerLayerWeights& w, int kernel) {
  const Matrix p = linear(x, w.pw1_w, w.pw1_b);
  const size_t T = x.size();
  const size_t d = x[0].size();
  Matrix g(T, std::vector<double>(d));
  for (size_t t = 0; t < T; ++t)
    for (size_t c = 0; c < d; ++c) g[t][c] = p[t][c] / (1.0 + std::exp(-p[t][d + c]));
  const std::vector<double> K = read(w.dw_w);
  const std::vector<double> KB = read(w.dw_b);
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
  for (int m = 0; m < hp.num_mels; ++m)
    for (int t = 0; t < frames; ++t)
      x[static_cast<size_t>(t)][static_cast<size_t>(m)] = mel[static_cast<size_t>(m) * frames + t];
  x = subsample(subsample(x, w.conv0_w, w.conv0_b), w.conv2_w, w.conv2_b);
  for (const auto& b : w.blocks) {
    const Matrix x1 = ff_half(x, b.ff1_norm_w, b.ff1_norm_b, b.ff1_w1, b.ff1_b1, b.ff1_w2, b.ff1_b2);
    const Matrix x2 = add(x1, attention(layer_norm(x1, b.att_norm_w, b.att_norm_b), b, hp.n_heads));
    const Matrix x3 = add(x2, conv_module(layer_norm(x2, b.conv_norm_w, b.conv_norm_b), b, hp.conv_kernel));
    x = layer_norm(ff_half(x3, b.ff2_norm_w, b.ff2_norm_b, b.ff2_w1, b.ff2_b1, b.ff2_w2, b.ff2_b2),
                   b.final_norm_w, b.final_norm_b);
  }
  return x;
}

}  // namespace gigaam_test
