/*
 * Recomputes the speech network without a graph or a cache, in stages that the caller chains:
 * feature rows go through reference_encoder, its rows through reference_projector to audio
 * embeddings, reference_prompt_rows sets those among the token embeddings, and
 * reference_decoder_logits turns the resulting rows into logits. No state is kept between calls,
 * so row counts and widths must agree from one stage to the next. The helpers work on flat
 * row-major vectors: add and feed_forward change x in place, while the attention and convolution
 * helpers return a new vector and leave the residual add to their caller.
 */
#include "tests/speech/models/granite/reference.h"

#include <algorithm>
#include <cmath>

#include "tests/speech/kit/audio_lm_reference.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/reference_ops.h"

namespace granite_test {
namespace {

using speech_test::ref::gelu;
using speech_test::ref::layer_norm;
using speech_test::ref::linear;
using speech_test::ref::rms_norm;
using speech_test::ref::rope_split_half;
using speech_test::ref::sigmoid;
using speech_test::ref::silu;

using speech_test::tensor_values;
using transcribe::granite::GraniteHParams;
using transcribe::granite::GraniteModel;

// The loop runs over x, so y needs at least as many values as x.
void add(Rows& x, const Rows& y, double scale = 1.0) {
  for (size_t i = 0; i < x.size(); ++i) x[i] += scale * y[i];
}

// Normalises x, widens each row from e to f values, applies SiLU and projects back. Only half of
// the result is added, as each encoder layer runs this step twice, before the attention and after
// the convolution.
void feed_forward(Rows& x, int e, int f, const ggml_tensor* nw, const ggml_tensor* nb, const ggml_tensor* uw,
                  const ggml_tensor* ub, const ggml_tensor* dw, const ggml_tensor* db) {
  Rows h = linear(layer_norm(x, e, nw, nb), e, f, uw, ub);
  for (double& v : h) v = silu(v);
  add(x, linear(h, f, e, dw, db), 0.5);
}

// Softmax-weighted sum over `n` scores in place of `s`.
void softmax(std::vector<double>& s) {
  // Subtracting the largest score keeps every exponent at or below zero, so exp cannot overflow:
  // 1000 and 999 become 1 and 0.368, then 0.731 and 0.269. There must be at least one score.
  const double best = *std::max_element(s.begin(), s.end());
  double sum = 0;
  for (double& e : s) sum += (e = std::exp(e - best));
  for (double& e : s) e /= sum;
}

// Rows attend only within their own block of S rows. The relative position vector is added to the
// key, so it shapes the scores but not the values that are summed.
Rows block_attention(const Rows& x, int n, const GraniteHParams& hp,
                     const transcribe::granite::GraniteEncoderLayer& l) {
  const int E = hp.enc_hidden, H = hp.enc_n_heads, D = hp.enc_head_dim, S = hp.enc_context_size;
  const int P = hp.enc_max_pos_emb;
  const Rows h = layer_norm(x, E, l.attn_norm_w, l.attn_norm_b);
  const Rows q = linear(h, E, H * D, l.attn_q_w);
  // One projection yields both: the first H * D values of a row are the keys, the next H * D the
  // values, hence the stride of 2 * H * D below.
  const Rows kv = linear(h, E, 2 * H * D, l.attn_kv_w);
  const std::vector<double> R = tensor_values(l.rel_pos);
  Rows out(static_cast<size_t>(n) * H * D, 0.0);
  for (int t = 0; t < n; ++t) {
    // With S = 4 and n = 10, row 9 gets start 8 and end 10: the last block is simply shorter, not
    // padded.
    const int start = t / S * S, end = std::min(start + S, n);
    for (int hh = 0; hh < H; ++hh) {
      const double* qi = &q[(static_cast<size_t>(t) * H + hh) * D];
      std::vector<double> s;
      for (int u = start; u < end; ++u) {
        const double* kj = &kv[static_cast<size_t>(u) * 2 * H * D + hh * D];
        // The block start cancels out, leaving row P + t - u: t = 5 and u = 3 read row P + 2, u =
        // 7 reads P - 2. The index stays in the table only while S - 1 does not exceed P.
        const double* r = &R[static_cast<size_t>(P + (t - start) - (u - start)) * D];
        double dot = 0;
        for (int i = 0; i < D; ++i) dot += qi[i] * (kj[i] + r[i]);
        s.push_back(dot / std::sqrt(static_cast<double>(D)));
      }
      softmax(s);
      for (int u = start; u < end; ++u)
        for (int i = 0; i < D; ++i)
          out[(static_cast<size_t>(t) * H + hh) * D + i] +=
              s[static_cast<size_t>(u - start)] * kv[static_cast<size_t>(u) * 2 * H * D + H * D + hh * D + i];
    }
  }
  return linear(out, H * D, E, l.attn_out_w, l.attn_out_b);
}

// Unlike the attention, the depthwise convolution runs over all n rows, so it carries information
// across block borders.
Rows conv_module(const Rows& x, int n, const GraniteHParams& hp,
                 const transcribe::granite::GraniteEncoderLayer& l) {
  const int E = hp.enc_hidden, X = E * hp.enc_conv_expansion, K = hp.enc_conv_kernel;
  // The width is doubled for the gate: the first X values are the signal, the other X go through a
  // sigmoid and multiply it.
  const Rows y = linear(layer_norm(x, E, l.conv_norm_w, l.conv_norm_b), E, 2 * X, l.pw1_w, l.pw1_b);
  Rows g(static_cast<size_t>(n) * X);
  for (int t = 0; t < n; ++t)
    for (int c = 0; c < X; ++c)
      g[static_cast<size_t>(t) * X + c] =
          y[static_cast<size_t>(t) * 2 * X + c] * sigmoid(y[static_cast<size_t>(t) * 2 * X + X + c]);
  const std::vector<double> kw = tensor_values(l.dw_w), bw = tensor_values(l.bn_w),
                            bb = tensor_values(l.bn_b);
  // Stored statistics are used, so a row's normalisation does not depend on the other rows or on
  // n.
  const std::vector<double> bm = tensor_values(l.bn_mean), bv = tensor_values(l.bn_var);
  Rows d(g.size());
  const int pad = (K - 1) / 2;
  for (int t = 0; t < n; ++t)
    for (int c = 0; c < X; ++c) {
      double acc = 0;
      for (int k = 0; k < K; ++k) {
        // The kernel is centred when K is odd, and rows outside the input count as zero: with K =
        // 5 and t = 0 only k = 2, 3 and 4 contribute. The output keeps n rows.
        const int src = t + k - pad;
        if (src >= 0 && src < n)
          acc += kw[static_cast<size_t>(c) * K + k] * g[static_cast<size_t>(src) * X + c];
      }
      acc = (acc - bm[c]) / std::sqrt(bv[c] + 1e-5) * bw[c] + bb[c];
      d[static_cast<size_t>(t) * X + c] = silu(acc);
    }
  return linear(d, X, E, l.pw2_w, l.pw2_b);
}

// Multi-head attention of nq query rows over nk key/value rows, no mask.
Rows mha(const Rows& q, const Rows& k, const Rows& v, int nq, int nk, int heads, int h) {
  // A row stores its heads one after the other: with 2 heads of 4 values, head 1 of row 3 starts
  // at (3 * 2 + 1) * 4 = 28.
  Rows out(static_cast<size_t>(nq) * heads * h, 0.0);
  for (int hh = 0; hh < heads; ++hh)
    for (int i = 0; i < nq; ++i) {
      std::vector<double> s(static_cast<size_t>(nk));
      for (int j = 0; j < nk; ++j) {
        double dot = 0;
        for (int c = 0; c < h; ++c)
          dot += q[(static_cast<size_t>(i) * heads + hh) * h + c] *
                 k[(static_cast<size_t>(j) * heads + hh) * h + c];
        s[static_cast<size_t>(j)] = dot / std::sqrt(static_cast<double>(h));
      }
      softmax(s);
      for (int j = 0; j < nk; ++j)
        for (int c = 0; c < h; ++c)
          out[(static_cast<size_t>(i) * heads + hh) * h + c] +=
              s[static_cast<size_t>(j)] * v[(static_cast<size_t>(j) * heads + hh) * h + c];
    }
  return out;
}

// Causal attention with grouped heads, scores scaled by `scale`.
Rows causal_attention(const Rows& q, const Rows& k, const Rows& v, int T, int nh, int nkv, int hd,
                      double scale) {
  Rows out(static_cast<size_t>(T) * nh * hd, 0.0);
  for (int h = 0; h < nh; ++h) {
    // Neighbouring query heads share a key/value head: with nh = 4 and nkv = 2, heads 0 and 1 use
    // group 0, heads 2 and 3 group 1. nh must be a multiple of nkv.
    const int g = h / (nh / nkv);
    for (int t = 0; t < T; ++t) {
      // Scoring only rows 0 to t takes the place of a mask, and row 0 still has itself to attend
      // to.
      std::vector<double> s(static_cast<size_t>(t + 1));
      for (int u = 0; u <= t; ++u) {
        double dot = 0;
        for (int i = 0; i < hd; ++i)
          dot +=
              q[(static_cast<size_t>(t) * nh + h) * hd + i] * k[(static_cast<size_t>(u) * nkv + g) * hd + i];
        s[static_cast<size_t>(u)] = dot * scale;
      }
      softmax(s);
      for (int u = 0; u <= t; ++u)
        for (int i = 0; i < hd; ++i)
          out[(static_cast<size_t>(t) * nh + h) * hd + i] +=
              s[static_cast<size_t>(u)] * v[(static_cast<size_t>(u) * nkv + g) * hd + i];
    }
  }
  return out;
}

}  // namespace

Rows reference_encoder(const GraniteModel& m, const std::vector<float>& rows, int n) {
  const GraniteHParams& hp = m.hparams;
  const int E = hp.enc_hidden, F = E * hp.enc_ff_mult, O = hp.enc_output_dim;
  Rows x = linear(Rows(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n) * hp.enc_input_dim),
                  hp.enc_input_dim, E, m.weights.input_linear_w, m.weights.input_linear_b);
  std::vector<Rows> kept;
  for (int b = 0; b < hp.enc_n_layers; ++b) {
    const auto& l = m.weights.enc_layers[static_cast<size_t>(b)];
    feed_forward(x, E, F, l.ff1_norm_w, l.ff1_norm_b, l.ff1_up_w, l.ff1_up_b, l.ff1_down_w, l.ff1_down_b);
    add(x, block_attention(x, n, hp, l));
    add(x, conv_module(x, n, hp, l));
    feed_forward(x, E, F, l.ff2_norm_w, l.ff2_norm_b, l.ff2_up_w, l.ff2_up_b, l.ff2_down_w, l.ff2_down_b);
    x = layer_norm(x, E, l.post_norm_w, l.post_norm_b);
    // cat_hidden_layers counts layers from 1. The copy is taken before the bypass below, so a
    // listed middle layer is kept without it.
    const int m1 = b + 1;
    if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.end(), m1) != hp.cat_hidden_layers.end())
      kept.push_back(x);
    // Halfway through, the softmax of the CTC projection is fed back into x, so later layers see
    // it. With 4 layers this follows layer 2; with a single layer it never happens.
    if (m1 == hp.enc_n_layers / 2) {
      Rows p = linear(x, E, O, m.weights.ctc_proj_w, m.weights.ctc_proj_b);
      for (int t = 0; t < n; ++t) {
        std::vector<double> s(p.begin() + t * O, p.begin() + (t + 1) * O);
        softmax(s);
        std::copy(s.begin(), s.end(), p.begin() + t * O);
      }
      add(x, linear(p, O, E, m.weights.ctc_bypass_w, m.weights.ctc_bypass_b));
    }
  }
  // The final output comes last in each joined row, so the width is E times the number of listed
  // layers plus one, even if the last layer is listed too.
  kept.push_back(x);
  const int width = E * static_cast<int>(kept.size());
  Rows out(static_cast<size_t>(n) * width);
  for (int t = 0; t < n; ++t)
    for (size_t k = 0; k < kept.size(); ++k)
      for (int i = 0; i < E; ++i)
        out[static_cast<size_t>(t) * width + k * E + i] = kept[k][static_cast<size_t>(t) * E + i];
  return out;
}

Rows reference_projector(const GraniteModel& m, const Rows& encoder, int n) {
  const GraniteHParams& hp = m.hparams;
  const int Q = hp.proj_hidden, Qi = hp.proj_intermediate, Ep = hp.proj_encoder_hidden, N = hp.proj_n_heads;
  const int W = hp.window_size, q = W / hp.downsample_rate, h = Q / N;
  const double eps = hp.proj_layer_norm_eps;
  // Rounds up so that a partial window counts: 50 rows in windows of 6 give 55 / 6 = 9.
  const int n_w = (n + W - 1) / W;
  const Rows base = layer_norm(Rows(tensor_values(m.weights.proj_query)), Q, m.weights.query_norm_w,
                               m.weights.query_norm_b, eps);
  Rows out;
  for (int w = 0; w < n_w; ++w) {
    // Rows missing from the last window stay zero, and since mha has no mask they still take part
    // in its softmax.
    Rows frames(static_cast<size_t>(W) * Ep, 0.0);
    for (int t = 0; t < W && w * W + t < n; ++t)
      std::copy(encoder.begin() + static_cast<std::ptrdiff_t>(w * W + t) * Ep,
                encoder.begin() + static_cast<std::ptrdiff_t>(w * W + t + 1) * Ep, frames.begin() + t * Ep);
    Rows x;
    // Each window starts afresh from the learned queries, repeating the first three rows: q = 5
    // takes rows 0, 1, 2, 0, 1.
    for (int i = 0; i < q; ++i) x.insert(x.end(), base.begin() + (i % 3) * Q, base.begin() + (i % 3 + 1) * Q);
    for (const auto& l : m.weights.proj_layers) {
      Rows a = mha(linear(x, Q, Q, l.sa.q_w, l.sa.q_b), linear(x, Q, Q, l.sa.k_w, l.sa.k_b),
                   linear(x, Q, Q, l.sa.v_w, l.sa.v_b), q, q, N, h);
      add(x, linear(a, Q, Q, l.sa.out_w, l.sa.out_b));
      // Here the norm follows the residual add, whereas the encoder modules normalise their input.
      x = layer_norm(x, Q, l.sa.norm_w, l.sa.norm_b, eps);
      a = mha(linear(x, Q, Q, l.ca.q_w, l.ca.q_b), linear(frames, Ep, Q, l.ca.k_w, l.ca.k_b),
              linear(frames, Ep, Q, l.ca.v_w, l.ca.v_b), q, W, N, h);
      add(x, linear(a, Q, Q, l.ca.out_w, l.ca.out_b));
      x = layer_norm(x, Q, l.ca.norm_w, l.ca.norm_b, eps);
      Rows y = linear(x, Q, Qi, l.ffn_up_w, l.ffn_up_b);
      for (double& v : y) v = gelu(v);
      add(x, linear(y, Qi, Q, l.ffn_down_w, l.ffn_down_b));
      x = layer_norm(x, Q, l.ffn_norm_w, l.ffn_norm_b, eps);
    }
    const Rows e = linear(x, Q, hp.dec_hidden, m.weights.proj_linear_w, m.weights.proj_linear_b);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

Rows reference_prompt_rows(const GraniteModel& m, const std::vector<int32_t>& prompt, int prefix,
                           const Rows& audio) {
  return speech_test::ref::prompt_rows(m.weights.token_embd, m.hparams.dec_hidden, prompt, prefix, audio);
}

Rows reference_decoder_logits(const GraniteModel& m, const Rows& inputs) {
  const GraniteHParams& hp = m.hparams;
  const int H = hp.dec_hidden, I = hp.dec_intermediate, nh = hp.dec_n_heads, nkv = hp.dec_n_kv_heads;
  const int hd = hp.dec_head_dim;
  const int T = static_cast<int>(inputs.size() / static_cast<size_t>(H));
  Rows x = inputs;
  // This scales audio rows and token rows alike, so neither may be scaled beforehand.
  for (double& v : x) v *= hp.embedding_multiplier;
  for (const auto& l : m.weights.dec_layers) {
    const Rows h = rms_norm(x, H, tensor_values(l.norm_attn), hp.rms_norm_eps);
    Rows q = linear(h, H, nh * hd, l.q), k = linear(h, H, nkv * hd, l.k);
    const Rows v = linear(h, H, nkv * hd, l.v);
    // Only queries and keys are rotated; the values carry no position.
    rope_split_half(q, T, nh, hd, hp.rope_theta);
    rope_split_half(k, T, nkv, hd, hp.rope_theta);
    add(x, linear(causal_attention(q, k, v, T, nh, nkv, hd, hp.attention_multiplier), nh * hd, H, l.o),
        hp.residual_multiplier);
    const Rows h2 = rms_norm(x, H, tensor_values(l.norm_ffn), hp.rms_norm_eps);
    const Rows g = linear(h2, H, I, l.gate), u = linear(h2, H, I, l.up);
    Rows a(g.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = silu(g[i]) * u[i];
    add(x, linear(a, I, H, l.down), hp.residual_multiplier);
  }
  Rows logits = linear(rms_norm(x, H, tensor_values(m.weights.output_norm), hp.rms_norm_eps), H,
                       hp.vocab_size, transcribe::granite::head_weight(m.weights));
  for (double& v : logits) v /= hp.logits_scaling;
  return logits;
}

}  // namespace granite_test
