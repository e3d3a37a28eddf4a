/*
 * Recomputes the layers of the speech graphs in double precision with plain loops, as references
 * for a graph's float output. Weights arrive as ggml tensors, are read into flat double vectors on
 * each call and are indexed by hand, the first ggml extent varying fastest. The row functions
 * chain by passing flat row-major vectors on; they derive the row count by dividing the size by
 * the width, so the widths given must match the data. No state is kept between calls.
 */
#include "tests/speech/kit/reference_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "speech/core/conformer.h"
#include "speech/core/host_copy.h"
#include "speech/core/prenorm_block.h"

namespace speech_test::ref {

std::vector<double> values(const ggml_tensor* t) {
  std::vector<float> f;
  // A null tensor becomes an empty vector, which linear and layer_norm take as an absent bias.
  if (t == nullptr) return {};
  if (!transcribe::tensor_to_host_f32(t, f)) throw std::runtime_error("unreadable tensor");
  return std::vector<double>(f.begin(), f.end());
}

Rows linear(const Rows& x, int in, int out, const ggml_tensor* w, const ggml_tensor* b) {
  const std::vector<double> W = values(w), B = values(b);
  const int T = static_cast<int>(x.size()) / in;
  Rows y(static_cast<size_t>(T) * out);
  for (int t = 0; t < T; ++t)
    for (int o = 0; o < out; ++o) {
      double acc = B.empty() ? 0.0 : B[o];
      for (int i = 0; i < in; ++i)
        acc += W[static_cast<size_t>(o) * in + i] * x[static_cast<size_t>(t) * in + i];
      y[static_cast<size_t>(t) * out + o] = acc;
    }
  return y;
}

Rows layer_norm(const Rows& x, int c, const ggml_tensor* w, const ggml_tensor* b, double eps) {
  const std::vector<double> W = values(w), B = values(b);
  Rows y(x.size());
  for (size_t t = 0; t < x.size() / c; ++t) {
    double mean = 0, var = 0;
    for (int i = 0; i < c; ++i) mean += x[t * c + i];
    mean /= c;
    // The variance is divided by c, not c - 1, and eps is added inside the square root, so a row
    // of equal values gives zeros before the bias instead of a division by zero.
    for (int i = 0; i < c; ++i) var += (x[t * c + i] - mean) * (x[t * c + i] - mean);
    var /= c;
    for (int i = 0; i < c; ++i)
      y[t * c + i] = (x[t * c + i] - mean) / std::sqrt(var + eps) * W[i] + (B.empty() ? 0.0 : B[i]);
  }
  return y;
}

// Value i of a head is paired with value i + half and the pair is turned by t * base^(-2i / hd).
// With hd = 4 and base 10000, values 0 and 2 turn by t, and values 1 and 3 by 0.01 t. Row 0 is
// left unchanged.
void rope_split_half(Rows& x, int T, int n_heads, int hd, double base) {
  const int half = hd / 2;
  for (int t = 0; t < T; ++t)
    for (int h = 0; h < n_heads; ++h)
      for (int i = 0; i < half; ++i) {
        const double theta = t * std::pow(base, -2.0 * i / hd);
        double& a = x[(static_cast<size_t>(t) * n_heads + h) * hd + i];
        double& b = x[(static_cast<size_t>(t) * n_heads + h) * hd + i + half];
        // a and b are references into x, so the old values are kept: the second assignment still
        // needs the a from before the first.
        const double a0 = a, b0 = b;
        a = a0 * std::cos(theta) - b0 * std::sin(theta);
        b = a0 * std::sin(theta) + b0 * std::cos(theta);
      }
}

Rows attend(const Rows& q, const Rows& k, const Rows& v, int T, int nh, int nkv, int hd, KeyRange keys) {
  Rows out(static_cast<size_t>(T) * nh * hd, 0.0);
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  for (int h = 0; h < nh; ++h) {
    // Maps a query head to its key and value head. With nh = 8 and nkv = 2 the groups hold 4
    // heads, so heads 0 to 3 read 0 and heads 4 to 7 read 1. nkv must divide nh.
    const int g = h / (nh / nkv);
    for (int t = 0; t < T; ++t) {
      // The window counts row t itself: t = 5 with a window of 3 gives keys 3, 4 and 5. Without
      // causal the window has no effect.
      const int first = keys.causal && keys.window > 0 ? std::max(0, t - keys.window + 1) : 0;
      const int last = keys.causal ? t : T - 1;
      std::vector<double> s;
      double best = -1e300;
      for (int u = first; u <= last; ++u) {
        double dot = 0;
        for (int i = 0; i < hd; ++i)
          dot +=
              q[(static_cast<size_t>(t) * nh + h) * hd + i] * k[(static_cast<size_t>(u) * nkv + g) * hd + i];
        s.push_back(dot * scale);
        best = std::max(best, s.back());
      }
      double sum = 0;
      // Subtracting the best score leaves the softmax unchanged but makes the largest exponential
      // 1, so large scores cannot overflow and the sum cannot vanish.
      for (double& e : s) sum += (e = std::exp(e - best));
      for (int u = first; u <= last; ++u)
        for (int i = 0; i < hd; ++i)
          out[(static_cast<size_t>(t) * nh + h) * hd + i] +=
              s[static_cast<size_t>(u - first)] / sum * v[(static_cast<size_t>(u) * nkv + g) * hd + i];
    }
  }
  return out;
}

// x is taken by value because it serves as the running residual: both sublayers read a normalised
// copy and add their result to the unnormalised rows. heads must divide d.
Rows prenorm_block(Rows x, int d, int heads, int ffn, const transcribe::PreNormBlockWeights& l) {
  const int T = static_cast<int>(x.size()) / d;
  Rows h = layer_norm(x, d, l.norm_attn_w, l.norm_attn_b);
  const Rows q = linear(h, d, d, l.q_w, l.q_b), k = linear(h, d, d, l.k_w, l.k_b),
             v = linear(h, d, d, l.v_w, l.v_b);
  const Rows a = linear(attend(q, k, v, T, heads, heads, d / heads), d, d, l.out_w, l.out_b);
  for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
  h = layer_norm(x, d, l.norm_ffn_w, l.norm_ffn_b);
  Rows f = linear(h, d, ffn, l.fc1_w, l.fc1_b);
  for (double& e : f) e = gelu(e);
  f = linear(f, ffn, d, l.fc2_w, l.fc2_b);
  for (size_t i = 0; i < x.size(); ++i) x[i] += f[i];
  return x;
}

Rows prompt_rows(const ggml_tensor* token_embd, int width, const std::vector<int32_t>& prompt, int prefix,
                 const Rows& audio) {
  const int H = width;
  const std::vector<double> E = values(token_embd);
  const int n_audio = static_cast<int>(audio.size() / H);
  Rows x(prompt.size() * H);
  for (size_t t = 0; t < prompt.size(); ++t)
    for (int i = 0; i < H; ++i) {
      // Index of the audio row for this prompt position. With a prefix of 2 and 3 audio rows,
      // positions 2 to 4 take audio rows 0 to 2 and the others take embeddings. The token ids
      // under the audio are not looked up.
      const int a = static_cast<int>(t) - prefix;
      x[t * H + i] = a >= 0 && a < n_audio ? audio[static_cast<size_t>(a) * H + i]
                                           : E[static_cast<size_t>(prompt[t]) * H + i];
    }
  return x;
}

double gelu(double v) {
  return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
}

double max_relative_difference(const std::vector<float>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return std::numeric_limits<double>::infinity();
  double worst = 0;
  // Starting at 1 makes the measure absolute for small references: a difference of 0.001 against a
  // largest value of 0.5 stays 0.001, while 0.01 against 20 becomes 0.0005.
  double scale = 1.0;
  for (size_t i = 0; i < got.size(); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return worst / scale;
}

double silu(double v) {
  return v / (1.0 + std::exp(-v));
}

double sigmoid(double v) {
  return 1.0 / (1.0 + std::exp(-v));
}

// Both kernel layouts are read by flat index. The bias is required here, one value per output
// channel, unlike in linear.
Image conv3x3(const Image& x, const ggml_tensor* kernel, const ggml_tensor* bias, int out_c, bool depthwise,
              int before, int after) {
  const std::vector<double> K = values(kernel), B = values(bias);
  Image y;
  y.c = out_c;
  // Integer division drops a last step that does not fit. With one zero on both sides, 80 rows
  // give 79 / 2 + 1 = 40 and 81 rows give 80 / 2 + 1 = 41.
  y.h = (x.h + before + after - 3) / 2 + 1;
  y.w = (x.w + before + after - 3) / 2 + 1;
  y.v.assign(static_cast<size_t>(y.c) * y.h * y.w, 0.0);
  for (int co = 0; co < out_c; ++co)
    for (int oh = 0; oh < y.h; ++oh)
      for (int ow = 0; ow < y.w; ++ow) {
        double acc = B[co];
        // A depthwise kernel runs this loop once, for the input channel with the output's own
        // number, so out_c must not exceed x.c.
        for (int ci = depthwise ? co : 0; ci < (depthwise ? co + 1 : x.c); ++ci)
          for (int kh = 0; kh < 3; ++kh)
            for (int kw = 0; kw < 3; ++kw) {
              const size_t k = depthwise ? (static_cast<size_t>(co) * 3 + kh) * 3 + kw
                                         : ((static_cast<size_t>(co) * x.c + ci) * 3 + kh) * 3 + kw;
              // Positions in the padding fall outside the image, where get returns zero; at() has
              // no such check.
              acc += K[k] * x.get(ci, oh * 2 + kh - before, ow * 2 + kw - before);
            }
        y.at(co, oh, ow) = acc;
      }
  return y;
}

Image pointwise(const Image& x, const ggml_tensor* kernel, const ggml_tensor* bias) {
  const std::vector<double> K = values(kernel), B = values(bias);
  // Copied for its shape. The sums keep reading x, since each output channel needs the input
  // channels as they were.
  Image y = x;
  for (int co = 0; co < x.c; ++co)
    for (int hi = 0; hi < x.h; ++hi)
      for (int wi = 0; wi < x.w; ++wi) {
        double acc = B[co];
        for (int ci = 0; ci < x.c; ++ci) acc += K[static_cast<size_t>(co) * x.c + ci] * x.get(ci, hi, wi);
        y.at(co, hi, wi) = acc;
      }
  return y;
}

void relu(Image& x) {
  for (double& v : x.v) v = std::max(v, 0.0);
}

Rows rel_attention(const transcribe::ConformerLayerWeights& w, int d, int H, const Rows& x, const Rows& table,
                   int center, const std::function<bool(int i, int j)>& visible) {
  const int dh = d / H;
  const int T = static_cast<int>(x.size()) / d;
  const int rows = static_cast<int>(table.size()) / d;
  // With T = 4 the default center is 3: query 0 with key 3 reads row 6, query 3 with key 0 reads
  // row 0, which spans a table of 7 rows.
  if (center < 0) center = T - 1;
  const Rows q = linear(x, d, d, w.q_w, w.q_b), k = linear(x, d, d, w.k_w, w.k_b),
             v = linear(x, d, d, w.v_w, w.v_b);
  const Rows p = linear(table, d, d, w.pos_w, nullptr);
  const std::vector<double> u = values(w.pos_bias_u), bv = values(w.pos_bias_v);
  Rows ctx(static_cast<size_t>(T) * d, 0.0);
  for (int head = 0; head < H; ++head)
    for (int i = 0; i < T; ++i) {
      // Masked keys keep minus infinity, which the softmax turns into a weight of exactly zero.
      std::vector<double> s(T, -INFINITY);
      for (int j = 0; j < T; ++j) {
        const int row = (j - i) + center;
        if (row < 0 || row >= rows || (visible && !visible(i, j))) continue;
        double ac = 0, bd = 0;
        for (int e = 0; e < dh; ++e) {
          const double qe = q[static_cast<size_t>(i) * d + head * dh + e];
          // The score has two parts: the content part adds pos_bias_u to the query and meets the
          // key, the position part adds pos_bias_v and meets the projected table row. Both are
          // scaled together.
          ac += (qe + u[head * dh + e]) * k[static_cast<size_t>(j) * d + head * dh + e];
          bd += (qe + bv[head * dh + e]) * p[static_cast<size_t>(row) * d + head * dh + e];
        }
        s[j] = (ac + bd) / std::sqrt(static_cast<double>(dh));
      }
      double mx = -INFINITY, sum = 0;
      // Each query needs at least one unmasked key; with none the maximum stays at minus infinity
      // and the weights become NaN.
      for (double e : s) mx = std::max(mx, e);
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (int j = 0; j < T; ++j)
        for (int e = 0; e < dh; ++e)
          ctx[static_cast<size_t>(i) * d + head * dh + e] +=
              s[j] / sum * v[static_cast<size_t>(j) * d + head * dh + e];
    }
  return linear(ctx, d, d, w.out_w, w.out_b);
}

Rows rel_position_table(int rows, int center, int d) {
  Rows table(static_cast<size_t>(rows) * d, 0.0);
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < d / 2; ++i) {
      const double omega = std::exp(-std::log(10000.0) * 2.0 * i / d);
      // Row (j - i) + center of rel_attention thus holds the position i - j, positive for keys
      // before the query. With center 3, row 0 stands for 3 and row 6 for -3.
      table[static_cast<size_t>(j) * d + 2 * i] = std::sin((center - j) * omega);
      table[static_cast<size_t>(j) * d + 2 * i + 1] = std::cos((center - j) * omega);
    }
  return table;
}

Rows conformer_feed_forward(const Rows& x, int d, int ff, const ggml_tensor* nw, const ggml_tensor* nb,
                            const ggml_tensor* w1, const ggml_tensor* b1, const ggml_tensor* w2,
                            const ggml_tensor* b2) {
  Rows h = linear(layer_norm(x, d, nw, nb), d, ff, w1, b1);
  for (double& v : h) v = silu(v);
  h = linear(h, ff, d, w2, b2);
  Rows y = x;
  // The residual is the input before its norm, and only the feed-forward result is halved.
  for (size_t i = 0; i < y.size(); ++i) y[i] += 0.5 * h[i];
  return y;
}

Rows conv_module(const transcribe::ConformerLayerWeights& w, int d, int K, const Rows& x,
                 const ConvModuleNorm& norm, int pad_left, int pad_right) {
  const int T = static_cast<int>(x.size()) / d;
  const Rows hcur = linear(x, d, 2 * d, w.pw1_w, w.pw1_b);
  Rows g(static_cast<size_t>(T) * d);
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < d; ++c)
      g[static_cast<size_t>(t) * d + c] =
          hcur[static_cast<size_t>(t) * 2 * d + c] * sigmoid(hcur[static_cast<size_t>(t) * 2 * d + d + c]);
  // One negative pad is enough to replace both.
  if (pad_left < 0 || pad_right < 0) pad_left = pad_right = (K - 1) / 2;
  const std::vector<double> dw = values(w.dw_w), db = values(w.dw_b);
  // The kernel must fit into the padded rows. With T = 10 and K = 9, pads of 4 and 4 or of 8 and 0
  // keep 10 rows, while no padding leaves 2.
  const int T_out = T + pad_left + pad_right - K + 1;
  Rows y(static_cast<size_t>(T_out) * d);
  for (int t = 0; t < T_out; ++t)
    for (int c = 0; c < d; ++c) {
      double acc = db.empty() ? 0.0 : db[c];
      for (int j = 0; j < K; ++j) {
        const int src = t + j - pad_left;
        if (src >= 0 && src < T)
          acc += dw[static_cast<size_t>(c) * K + j] * g[static_cast<size_t>(src) * d + c];
      }
      y[static_cast<size_t>(t) * d + c] = acc;
    }
  // The mean alone selects the norm; a batch norm then needs var, weight and bias as well.
  if (norm.mean == nullptr) {
    y = layer_norm(y, d, norm.weight, norm.bias);
  } else {
    const std::vector<double> bw = values(norm.weight), bb = values(norm.bias), mean = values(norm.mean),
                              var = values(norm.var);
    for (int t = 0; t < T_out; ++t)
      for (int c = 0; c < d; ++c) {
        double& e = y[static_cast<size_t>(t) * d + c];
        // Uses the stored statistics of each channel, so a row's result does not depend on the
        // other rows, as it would with statistics taken from the input.
        e = (e - mean[c]) / std::sqrt(var[c] + 1e-5) * bw[c] + bb[c];
      }
  }
  for (double& e : y) e = silu(e);
  return linear(y, d, d, w.pw2_w, w.pw2_b);
}

}  // namespace speech_test::ref
