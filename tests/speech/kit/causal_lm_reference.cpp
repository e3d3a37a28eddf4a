/*
 * Evaluates a causal decoder on row-major doubles, for comparison with a graph's output. Token ids
 * are looked up as embedding rows, and input rows pass through each layer's attention and
 * feed-forward branches, then the output norm and the head. Weights are read from the ggml tensors
 * on each call, so the tensors must hold their data by then. The whole sequence is recomputed
 * without a cache, with row t standing at position t.
 */
#include "tests/speech/kit/causal_lm_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ggml.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/reference_ops.h"

namespace speech_test {
namespace {

// Normalises in place, so callers pass a copy or a slice they own. A positive eps keeps an
// all-zero vector from dividing by zero. Ignoring eps, (3, 4) with unit weights has mean square
// 12.5 and becomes about (0.85, 1.13).
void rms_norm(double* v, int n, const std::vector<double>& weight, double eps) {
  double ss = 0;
  for (int i = 0; i < n; ++i) ss += v[i] * v[i];
  const double scale = 1.0 / std::sqrt(ss / n + eps);
  for (int i = 0; i < n; ++i) v[i] = v[i] * scale * weight[static_cast<size_t>(i)];
}

// W is [in, out] in ggml order: output j reads W[j * in + i].
std::vector<double> matvec(const std::vector<double>& W, const double* x, int in, int out) {
  std::vector<double> y(static_cast<size_t>(out), 0.0);
  for (int j = 0; j < out; ++j) {
    double acc = 0;
    for (int i = 0; i < in; ++i) acc += W[static_cast<size_t>(j) * in + i] * x[i];
    y[static_cast<size_t>(j)] = acc;
  }
  return y;
}

// Split-half rotation of one head: pairs (i, i + d/2) turn by pos * theta^(-2i/d).
void rope(double* h, int d, int pos, double theta) {
  for (int i = 0; i < d / 2; ++i) {
    const double angle = pos * std::pow(theta, -2.0 * i / d);
    // Both halves are read before either is written, as each new value needs both old ones.
    const double a = h[i], b = h[i + d / 2];
    h[i] = a * std::cos(angle) - b * std::sin(angle);
    h[i + d / 2] = a * std::sin(angle) + b * std::cos(angle);
  }
}

}  // namespace

std::vector<double> reference_token_embeddings(const ggml_tensor* token_embd,
                                               const std::vector<int32_t>& ids) {
  const std::vector<double> E = tensor_values(token_embd);
  const int64_t H = token_embd->ne[0];
  std::vector<double> x;
  // Ids index the table directly and must lie in 0 to V - 1.
  for (int32_t id : ids)
    x.insert(x.end(), E.begin() + static_cast<std::ptrdiff_t>(id * H),
             E.begin() + static_cast<std::ptrdiff_t>((id + 1) * H));
  return x;
}

namespace {

// The input rows through every layer.
std::vector<double> decoder_rows(const CausalLmReference& w, const std::vector<double>& input) {
  const int H = w.hidden, nh = w.n_heads, nkv = w.n_kv_heads, hd = w.head_dim, I = w.intermediate;
  const int G = nkv * hd;
  const int T = static_cast<int>(input.size()) / H;
  const double eps = w.rms_norm_eps;
  std::vector<double> x = input;
  for (const CausalLmReferenceLayer& layer : w.layers) {
    const std::vector<double> an = tensor_values(layer.norm_attn), fn = tensor_values(layer.norm_ffn);
    const std::vector<double> Wq = tensor_values(layer.q), Wk = tensor_values(layer.k),
                              Wv = tensor_values(layer.v), Wo = tensor_values(layer.o),
                              qn = layer.q_norm != nullptr ? tensor_values(layer.q_norm)
                                                           : std::vector<double>(),
                              kn = layer.k_norm != nullptr ? tensor_values(layer.k_norm)
                                                           : std::vector<double>(),
                              Wg = tensor_values(layer.gate), Wu = tensor_values(layer.up),
                              Wd = tensor_values(layer.down);
    std::vector<std::vector<double>> Q(T), K(T), V(T);
    for (int t = 0; t < T; ++t) {
      std::vector<double> h(x.begin() + t * H, x.begin() + (t + 1) * H);
      rms_norm(h.data(), H, an, eps);
      Q[t] = matvec(Wq, h.data(), H, nh * hd);
      K[t] = matvec(Wk, h.data(), H, G);
      V[t] = matvec(Wv, h.data(), H, G);
      for (int head = 0; head < nh; ++head) {
        // The norm comes before the rotation: its weight differs per element, so norming the
        // rotated head would give other values.
        if (!qn.empty()) rms_norm(Q[t].data() + head * hd, hd, qn, eps);
        rope(Q[t].data() + head * hd, hd, t, w.rope_theta);
      }
      for (int head = 0; head < nkv; ++head) {
        if (!kn.empty()) rms_norm(K[t].data() + head * hd, hd, kn, eps);
        rope(K[t].data() + head * hd, hd, t, w.rope_theta);
      }
    }
    // Starting from the layer's input makes the additions below the residual connections.
    std::vector<double> next = x;
    for (int t = 0; t < T; ++t) {
      std::vector<double> att(static_cast<size_t>(nh * hd), 0.0);
      for (int head = 0; head < nh; ++head) {
        // Consecutive query heads share a key/value head: with 8 and 2, heads 0 to 3 use 0 and
        // heads 4 to 7 use 1. n_heads must be a multiple of n_kv_heads.
        const int kvh = head / (nh / nkv);
        std::vector<double> s(static_cast<size_t>(t + 1));
        double best = -std::numeric_limits<double>::infinity();
        // Stopping at t is the causal mask: later rows never enter the softmax.
        for (int j = 0; j <= t; ++j) {
          double dot = 0;
          for (int i = 0; i < hd; ++i) dot += Q[t][head * hd + i] * K[j][kvh * hd + i];
          s[static_cast<size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
          best = std::max(best, s[static_cast<size_t>(j)]);
        }
        double sum = 0;
        // Subtracting the largest score keeps the exponents at or below 0, so exp cannot overflow.
        // The scores become unnormalised weights in place, and the division by sum follows below.
        for (double& v : s) sum += (v = std::exp(v - best));
        for (int j = 0; j <= t; ++j)
          for (int i = 0; i < hd; ++i)
            att[head * hd + i] += s[static_cast<size_t>(j)] / sum * V[j][kvh * hd + i];
      }
      const std::vector<double> o = matvec(Wo, att.data(), nh * hd, H);
      for (int i = 0; i < H; ++i) next[t * H + i] += o[static_cast<size_t>(i)];
      // The feed-forward branch reads the row after attention has been added, not the layer's
      // input.
      std::vector<double> h(next.begin() + t * H, next.begin() + (t + 1) * H);
      rms_norm(h.data(), H, fn, eps);
      const std::vector<double> g = matvec(Wg, h.data(), H, I), u = matvec(Wu, h.data(), H, I);
      std::vector<double> a(static_cast<size_t>(I));
      for (int i = 0; i < I; ++i)
        a[static_cast<size_t>(i)] = ref::silu(g[static_cast<size_t>(i)]) * u[static_cast<size_t>(i)];
      const std::vector<double> d = matvec(Wd, a.data(), I, H);
      for (int i = 0; i < H; ++i) next[t * H + i] += d[static_cast<size_t>(i)];
    }
    x = std::move(next);
  }
  return x;
}

// The head over rows [first, end) of the layers' output.
std::vector<double> head_logits(const CausalLmReference& w, const std::vector<double>& x, size_t first) {
  const int H = w.hidden;
  // Without an output tensor the token table serves as the head; its [H, V] order lets matvec read
  // row v as the weights of token v.
  const ggml_tensor* head = w.output != nullptr ? w.output : w.token_embd;
  const std::vector<double> norm = tensor_values(w.output_norm), W = tensor_values(head);
  std::vector<double> out;
  for (size_t t = first; t < x.size() / static_cast<size_t>(H); ++t) {
    std::vector<double> row(x.begin() + static_cast<std::ptrdiff_t>(t * H),
                            x.begin() + static_cast<std::ptrdiff_t>((t + 1) * H));
    rms_norm(row.data(), H, norm, w.rms_norm_eps);
    const std::vector<double> logits = matvec(W, row.data(), H, static_cast<int>(head->ne[1]));
    out.insert(out.end(), logits.begin(), logits.end());
  }
  return out;
}

}  // namespace

std::vector<double> reference_causal_lm_last_logits(const CausalLmReference& w,
                                                    const std::vector<double>& input) {
  const std::vector<double> x = decoder_rows(w, input);
  // With no input rows the subtraction wraps to the largest size_t, so the head's loop does not
  // run and the result is empty.
  return head_logits(w, x, x.size() / static_cast<size_t>(w.hidden) - 1);
}

std::vector<double> reference_causal_lm_logits(const CausalLmReference& w, const std::vector<double>& input) {
  return head_logits(w, decoder_rows(w, input), 0);
}

}  // namespace speech_test
