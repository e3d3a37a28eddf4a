#include "tests/speech/models/parakeet/encoder_reference.h"

#include <cmath>

#include "speech/models/parakeet/model.h"
#include "tests/speech/kit/reference_ops.h"

namespace parakeet_test {
namespace {

namespace ref = speech_test::ref;

using transcribe::parakeet::AttContextStyle;
using transcribe::parakeet::ConvNormType;
using transcribe::parakeet::ParakeetModel;
using Mat = std::vector<double>;  // frame-major: rows of `width` values
using ref::conv3x3;
using ref::Image;
using ref::layer_norm;
using ref::linear;
using ref::pointwise;
using ref::relu;
using ref::sigmoid;
using ref::silu;

Mat pre_encode(const ParakeetModel& m, const std::vector<float>& mel, int frames) {
  const auto& h = m.hparams;
  const auto& w = m.weights.pre_encode;
  const bool causal = h.att_context_style == AttContextStyle::chunked_limited;
  const int before = causal ? 2 : 1, after = 1;
  Image x;
  x.c = 1;
  x.h = frames;
  x.w = h.num_mels;
  x.v.resize(static_cast<size_t>(frames) * h.num_mels);
  for (int f = 0; f < h.num_mels; ++f)
    for (int t = 0; t < frames; ++t) x.at(0, t, f) = mel[static_cast<size_t>(f) * frames + t];
  const int C = h.subsampling_channels;
  x = conv3x3(x, w.conv0_w, w.conv0_b, C, false, before, after);
  relu(x);
  x = pointwise(conv3x3(x, w.conv2_w, w.conv2_b, C, true, before, after), w.conv3_w, w.conv3_b);
  relu(x);
  x = pointwise(conv3x3(x, w.conv5_w, w.conv5_b, C, true, before, after), w.conv6_w, w.conv6_b);
  relu(x);
  Mat flat(static_cast<size_t>(x.h) * C * x.w);
  for (int t = 0; t < x.h; ++t)
    for (int c = 0; c < C; ++c)
      for (int f = 0; f < x.w; ++f) flat[(static_cast<size_t>(t) * C + c) * x.w + f] = x.at(c, t, f);
  return linear(flat, C * x.w, h.d_model, w.out_w, w.out_b);
}

Mat feed_forward(const Mat& x, int d, int ff, const ggml_tensor* nw, const ggml_tensor* nb,
                 const ggml_tensor* w1, const ggml_tensor* b1, const ggml_tensor* w2, const ggml_tensor* b2) {
  Mat h = linear(layer_norm(x, d, nw, nb), d, ff, w1, b1);
  for (double& v : h) v = silu(v);
  h = linear(h, ff, d, w2, b2);
  Mat y = x;
  for (size_t i = 0; i < y.size(); ++i) y[i] += 0.5 * h[i];
  return y;
}

struct Positions {
  Mat table;  // L rows of d
  int rows = 0, center = 0;
  bool chunked = false;
};

Mat attention(const ParakeetModel& m, const transcribe::ConformerLayerWeights& w, const Mat& x,
              const Positions& pos) {
  const auto& h = m.hparams;
  const int d = h.d_model, H = h.n_heads, dh = d / H;
  const int T = static_cast<int>(x.size()) / d;
  const Mat q = linear(x, d, d, w.q_w, w.q_b), k = linear(x, d, d, w.k_w, w.k_b),
            v = linear(x, d, d, w.v_w, w.v_b);
  const Mat p = linear(pos.table, d, d, w.pos_w, nullptr);
  const std::vector<double> u = ref::values(w.pos_bias_u), bv = ref::values(w.pos_bias_v);
  const int chunk = h.att_context_right + 1;
  const int nl = chunk > 0 ? h.att_context_left / chunk : 0;
  Mat ctx(static_cast<size_t>(T) * d, 0.0);
  for (int head = 0; head < H; ++head)
    for (int i = 0; i < T; ++i) {
      std::vector<double> s(T, -INFINITY);
      for (int j = 0; j < T; ++j) {
        const int row = (j - i) + pos.center;
        if (row < 0 || row >= pos.rows) continue;
        if (pos.chunked && chunk > 0) {
          const int c = i / chunk;
          if (j < std::max(c - nl, 0) * chunk || j >= (c + 1) * chunk) continue;
        }
        double ac = 0, bd = 0;
        for (int e = 0; e < dh; ++e) {
          const double qe = q[static_cast<size_t>(i) * d + head * dh + e];
          ac += (qe + u[head * dh + e]) * k[static_cast<size_t>(j) * d + head * dh + e];
          bd += (qe + bv[head * dh + e]) * p[static_cast<size_t>(row) * d + head * dh + e];
        }
        s[j] = (ac + bd) / std::sqrt(static_cast<double>(dh));
      }
      double mx = -INFINITY, sum = 0;
      for (double e : s) mx = std::max(mx, e);
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (int j = 0; j < T; ++j)
        for (int e = 0; e < dh; ++e)
          ctx[static_cast<size_t>(i) * d + head * dh + e] +=
              s[j] / sum * v[static_cast<size_t>(j) * d + head * dh + e];
    }
  return linear(ctx, d, d, w.out_w, w.out_b);
}

Mat conv_module(const ParakeetModel& m, const transcribe::parakeet::ParakeetLayerWeights& lw, const Mat& x) {
  const auto& h = m.hparams;
  const auto& w = lw.block;
  const int d = h.d_model, K = h.conv_kernel;
  const int T = static_cast<int>(x.size()) / d;
  const Mat hcur = linear(x, d, 2 * d, w.pw1_w, w.pw1_b);
  Mat g(static_cast<size_t>(T) * d);
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c)
      g[static_cast<size_t>(t) * d + c] =
          hcur[static_cast<size_t>(t) * 2 * d + c] * sigmoid(hcur[static_cast<size_t>(t) * 2 * d + d + c]);
  int pad_l = h.conv_context_left, pad_r = h.conv_context_right;
  if (pad_l < 0 || pad_r < 0) pad_l = pad_r = (K - 1) / 2;
  const std::vector<double> dw = ref::values(w.dw_w), db = ref::values(w.dw_b);
  const int T_out = T + pad_l + pad_r - K + 1;
  Mat y(static_cast<size_t>(T_out) * d);
  for (int t = 0; t < T_out; ++t)
    for (int c = 0; c < d; ++c) {
      double acc = db.empty() ? 0.0 : db[c];
      for (int j = 0; j < K; ++j) {
        const int src = t + j - pad_l;
        if (src >= 0 && src < T)
          acc += dw[static_cast<size_t>(c) * K + j] * g[static_cast<size_t>(src) * d + c];
      }
      y[static_cast<size_t>(t) * d + c] = acc;
    }
  if (h.conv_norm_type == ConvNormType::layer_norm) {
    y = layer_norm(y, d, lw.bn_weight, lw.bn_bias);
  } else {
    const std::vector<double> bw = ref::values(lw.bn_weight), bb = ref::values(lw.bn_bias),
                              mean = ref::values(lw.bn_running_mean), var = ref::values(lw.bn_running_var);
    for (int t = 0; t < T_out; ++t)
      for (int c = 0; c < d; ++c) {
        double& e = y[static_cast<size_t>(t) * d + c];
        e = (e - mean[c]) / std::sqrt(var[c] + 1e-5) * bw[c] + bb[c];
      }
  }
  for (double& e : y) e = silu(e);
  return linear(y, d, d, w.pw2_w, w.pw2_b);
}

}  // namespace

std::vector<double> reference_encoder(const ParakeetModel& m, const std::vector<float>& mel, int n_frames,
                                      int prompt) {
  const auto& h = m.hparams;
  const int d = h.d_model;
  Mat x = pre_encode(m, mel, n_frames);
  if (h.xscaling)
    for (double& v : x) v *= std::sqrt(static_cast<double>(d));
  const int T = static_cast<int>(x.size()) / d;

  Positions pos;
  const bool limited = h.att_context_left >= 0 && h.att_context_right >= 0;
  pos.chunked = h.att_context_style == AttContextStyle::chunked_limited;
  pos.rows = (pos.chunked || !limited) ? 2 * T - 1 : h.att_context_left + h.att_context_right + 1;
  pos.center = (!pos.chunked && limited) ? h.att_context_left : (pos.rows - 1) / 2;
  pos.table.assign(static_cast<size_t>(pos.rows) * d, 0.0);
  for (int j = 0; j < pos.rows; ++j)
    for (int i = 0; i < d / 2; ++i) {
      const double omega = std::exp(-std::log(10000.0) * 2.0 * i / d);
      pos.table[static_cast<size_t>(j) * d + 2 * i] = std::sin((pos.center - j) * omega);
      pos.table[static_cast<size_t>(j) * d + 2 * i + 1] = std::cos((pos.center - j) * omega);
    }

  for (const auto& lw : m.weights.layers) {
    const auto& w = lw.block;
    x = feed_forward(x, d, h.d_ff, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
    const Mat att = attention(m, w, layer_norm(x, d, w.att_norm_w, w.att_norm_b), pos);
    for (size_t i = 0; i < x.size(); ++i) x[i] += att[i];
    const Mat conv = conv_module(m, lw, layer_norm(x, d, w.conv_norm_w, w.conv_norm_b));
    for (size_t i = 0; i < x.size(); ++i) x[i] += conv[i];
    x = feed_forward(x, d, h.d_ff, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
    x = layer_norm(x, d, w.final_norm_w, w.final_norm_b);
  }
  if (prompt < 0 || !h.has_prompts()) return x;
  const int width = d + h.num_prompts;
  Mat joined(static_cast<size_t>(T) * width, 0.0);
  for (int t = 0; t < T; ++t) {
    for (int i = 0; i < d; ++i)
      joined[static_cast<size_t>(t) * width + i] = x[static_cast<size_t>(t) * d + i];
    joined[static_cast<size_t>(t) * width + d + prompt] = 1.0;
  }
  Mat hidden = linear(joined, width, h.prompt_hidden, m.weights.prompt_w0, m.weights.prompt_b0);
  for (double& v : hidden) v = std::max(v, 0.0);
  return linear(hidden, h.prompt_hidden, d, m.weights.prompt_w2, m.weights.prompt_b2);
}

}  // namespace parakeet_test
