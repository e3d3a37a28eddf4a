/*
 * Recomputes the encoder, projector and decoder with plain loops in double precision, straight
 * from the loaded weights, to give values a test can compare with the model's own. The encoder
 * turns features into captured layer outputs joined per frame, the projector turns those into
 * audio tokens window by window, and the decoder reads the audio tokens followed by the embeddings
 * of the slot ids. The three share small helpers for linear maps, norms and softmax, and keep no
 * state between calls. Results are flat buffers, one row after another.
 */
#include "tests/speech/models/granite_nar/reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/core/host_copy.h"

namespace granite_nar_test {
namespace {

using transcribe::granite_nar::GraniteNarHParams;
using transcribe::granite_nar::GraniteNarModel;

// Copies a tensor into doubles. A null tensor gives an empty vector, which is how linear and
// layer_norm recognise an absent bias.
std::vector<double> host(const ggml_tensor* t) {
  std::vector<float> f;
  if (t != nullptr) transcribe::tensor_to_host_f32(t, f);
  return std::vector<double>(f.begin(), f.end());
}

// y = W x + b with W stored [in, out] (ggml order): out rows of `in` values.
std::vector<double> linear(const ggml_tensor* w, const ggml_tensor* b, const std::vector<double>& x) {
  const std::vector<double> wv = host(w), bv = host(b);
  // The output width is not passed in; it follows from the weight size. With 32 weights and an
  // input of 8 there are 4 outputs. x must be non-empty and exactly as wide as the matrix input.
  const size_t in = x.size(), out = wv.size() / in;
  std::vector<double> y(out, 0.0);
  for (size_t o = 0; o < out; ++o) {
    double s = bv.empty() ? 0.0 : bv[o];
    for (size_t i = 0; i < in; ++i) s += wv[o * in + i] * x[i];
    y[o] = s;
  }
  return y;
}

// Normalises one frame over its own channels. The variance divides by the count, not the count
// minus one, and eps is added inside the root. The weight is required; the bias may be null.
std::vector<double> layer_norm(const std::vector<double>& x, const ggml_tensor* w, const ggml_tensor* b,
                               double eps) {
  const std::vector<double> wv = host(w), bv = host(b);
  double mean = 0.0, var = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i)
    y[i] = (x[i] - mean) / std::sqrt(var + eps) * wv[i] + (bv.empty() ? 0.0 : bv[i]);
  return y;
}

// Divides by the root mean square without subtracting a mean. For {3, 4} the mean square is 12.5,
// so with unit weights and a tiny eps the result is about {0.849, 1.131}.
std::vector<double> rms_norm(const std::vector<double>& x, const ggml_tensor* w, double eps) {
  const std::vector<double> wv = host(w);
  double ss = 0.0;
  for (double v : x) ss += v * v;
  const double scale = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * scale * wv[i];
  return y;
}

double silu(double v) {
  return v / (1.0 + std::exp(-v));
}

// The tanh approximation of GELU. It differs slightly from the erf form, so the two cannot be
// swapped when comparing at a tight tolerance.
double gelu_tanh(double v) {
  return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
}

// Works in place. Subtracting the maximum first keeps exp from overflowing: {1000, 1000} becomes
// {0.5, 0.5}. An entry of minus infinity gets weight 0. At least one entry must be finite, or the
// sum is 0 and the division gives NaN.
void softmax(std::vector<double>& v) {
  double hi = -std::numeric_limits<double>::infinity();
  for (double x : v) hi = std::max(hi, x);
  double sum = 0.0;
  for (double& x : v) {
    x = std::isinf(x) && x < 0 ? 0.0 : std::exp(x - hi);
    sum += x;
  }
  for (double& x : v) x /= sum;
}

using Frames = std::vector<std::vector<double>>;

// Adds a residual branch in place. y must have at least the rows and columns of x.
void add_scaled(Frames& x, const Frames& y, double scale) {
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t i = 0; i < x[t].size(); ++i) x[t][i] += scale * y[t][i];
}

// Returns only the branch: norm, widen, SiLU, narrow. The caller adds it to its input with a
// factor of one half.
Frames feed_forward(const Frames& x, const ggml_tensor* nw, const ggml_tensor* nb, const ggml_tensor* uw,
                    const ggml_tensor* ub, const ggml_tensor* dw, const ggml_tensor* db) {
  Frames out;
  for (const auto& row : x) {
    std::vector<double> h = linear(uw, ub, layer_norm(row, nw, nb, 1e-5));
    for (double& v : h) v = silu(v);
    out.push_back(linear(dw, db, h));
  }
  return out;
}

// Attention inside consecutive blocks of context_size frames; a frame never sees another block.
// Like the other branches it returns its output without the residual.
Frames block_attention(const Frames& x, const transcribe::granite_conformer::LayerWeights& l,
                       const GraniteNarHParams& hp) {
  const int64_t n = static_cast<int64_t>(x.size()), s = hp.context_size, heads = hp.enc_n_heads,
                d = hp.enc_head_dim;
  const int64_t hd = heads * d, p = hp.max_pos_emb;
  const std::vector<double> rel = host(l.rel_pos);
  Frames q, k, v;
  for (const auto& row : x) {
    const std::vector<double> h = layer_norm(row, l.attn_norm_w, l.attn_norm_b, 1e-5);
    q.push_back(linear(l.attn_q_w, nullptr, h));
    // One matrix yields keys and values together: the first heads * d numbers are the key, the
    // rest the value.
    const std::vector<double> kv = linear(l.attn_kv_w, nullptr, h);
    k.emplace_back(kv.begin(), kv.begin() + hd);
    v.emplace_back(kv.begin() + hd, kv.end());
  }
  Frames out;
  for (int64_t t = 0; t < n; ++t) {
    // Frame 9 with blocks of 4 is in block 2 at position 1.
    const int64_t block = t / s, i = t % s;
    std::vector<double> joined(static_cast<size_t>(hd), 0.0);
    for (int64_t h = 0; h < heads; ++h) {
      std::vector<double> scores;
      for (int64_t j = 0; j < s; ++j) {
        const int64_t key = block * s + j;
        // The last block may be short. With 6 frames and blocks of 4, positions 6 and 7 do not
        // exist; they score minus infinity and so get weight 0.
        if (key >= n) {
          scores.push_back(-std::numeric_limits<double>::infinity());
          continue;
        }
        double dot = 0.0;
        for (int64_t c = 0; c < d; ++c) {
          const double qc = q[static_cast<size_t>(t)][static_cast<size_t>(h * d + c)];
          dot += qc * k[static_cast<size_t>(key)][static_cast<size_t>(h * d + c)];
          // The query is also scored against an embedding of the distance i - j, shared by the
          // heads. Row p stands for distance 0: with p = 4, i = 0 and j = 3 the row is 1, and
          // swapped it is 7. This stays inside the table because the loader refuses a context_size
          // - 1 above max_pos_emb.
          dot += qc * rel[static_cast<size_t>((p + i - j) * d + c)];
        }
        scores.push_back(dot / std::sqrt(static_cast<double>(d)));
      }
      // The query's own frame is a valid key, so at least one score is finite.
      softmax(scores);
      for (int64_t j = 0; j < s; ++j) {
        const int64_t key = block * s + j;
        if (key >= n) continue;
        for (int64_t c = 0; c < d; ++c)
          joined[static_cast<size_t>(h * d + c)] +=
              scores[static_cast<size_t>(j)] * v[static_cast<size_t>(key)][static_cast<size_t>(h * d + c)];
      }
    }
    out.push_back(linear(l.attn_out_w, l.attn_out_b, joined));
  }
  return out;
}

// Widens each frame to twice the inner width, gates it, filters along time per channel, applies
// batch normalisation and SiLU, and narrows back. The filter runs over the whole sequence, across
// the attention blocks.
Frames conv_module(const Frames& x, const transcribe::granite_conformer::LayerWeights& l,
                   const GraniteNarHParams& hp) {
  const int64_t n = static_cast<int64_t>(x.size()),
                inner = static_cast<int64_t>(hp.enc_hidden) * hp.conv_expansion;
  // Padding is the same on both sides for an odd kernel: size 5 reaches 2 frames back and 2 ahead.
  const int64_t kk = hp.conv_kernel, pad = (kk - 1) / 2;
  const std::vector<double> dw = host(l.dw_w), bw = host(l.bn_w), bb = host(l.bn_b), bm = host(l.bn_mean),
                            bv = host(l.bn_var);
  Frames g;
  for (const auto& row : x) {
    const std::vector<double> u =
        linear(l.pw1_w, l.pw1_b, layer_norm(row, l.conv_norm_w, l.conv_norm_b, 1e-5));
    // Gated linear unit: the second half of the channels goes through a sigmoid and scales the
    // first half.
    std::vector<double> gl(static_cast<size_t>(inner));
    for (int64_t c = 0; c < inner; ++c)
      gl[static_cast<size_t>(c)] =
          u[static_cast<size_t>(c)] / (1.0 + std::exp(-u[static_cast<size_t>(inner + c)]));
    g.push_back(gl);
  }
  Frames out;
  for (int64_t t = 0; t < n; ++t) {
    std::vector<double> y(static_cast<size_t>(inner));
    for (int64_t c = 0; c < inner; ++c) {
      double s = 0.0;
      for (int64_t j = 0; j < kk; ++j) {
        // Frames before the start or after the end count as zero and are skipped. The kernel is
        // applied unflipped, with weight j on frame t + j - pad.
        const int64_t src = t + j - pad;
        if (src >= 0 && src < n)
          s += dw[static_cast<size_t>(c * kk + j)] * g[static_cast<size_t>(src)][static_cast<size_t>(c)];
      }
      // Uses the raw statistics and not the folded bn_scale and bn_shift, so a comparison with the
      // model covers the folding as well.
      const double scale = bw[static_cast<size_t>(c)] / std::sqrt(bv[static_cast<size_t>(c)] + 1e-5);
      s = s * scale + (bb[static_cast<size_t>(c)] - bm[static_cast<size_t>(c)] * scale);
      y[static_cast<size_t>(c)] = silu(s);
    }
    out.push_back(linear(l.pw2_w, l.pw2_b, y));
  }
  return out;
}

// Turns a file entry into a zero-based layer. Positive entries count from 1 and negative ones from
// the end: with 4 layers, 1 gives 0, 3 gives 2 and -1 gives 3. Entry 0 also gives layer 0. The
// result is not range-checked.
int32_t resolve(int32_t entry, int32_t layers) {
  return entry >= 1 ? entry - 1 : (entry == 0 ? 0 : layers + entry);
}

void append(Rows& out, const std::vector<double>& row) {
  out.insert(out.end(), row.begin(), row.end());
}

}  // namespace

// Runs the layers in order on x, which is updated in place. On the way it records the inner steps
// of the first layer, the character logits at the middle layer, and the chosen layer outputs.
EncoderReference reference_encoder(const GraniteNarModel& m, const std::vector<float>& features,
                                   int32_t n_frames) {
  const GraniteNarHParams& hp = m.hparams;
  const auto& w = m.weights;
  const size_t in = static_cast<size_t>(hp.enc_input_dim);
  Frames x;
  for (int32_t t = 0; t < n_frames; ++t) {
    const std::vector<double> row(features.begin() + static_cast<std::ptrdiff_t>(t * in),
                                  features.begin() + static_cast<std::ptrdiff_t>((t + 1) * in));
    x.push_back(linear(w.input_w, w.input_b, row));
  }
  EncoderReference r;
  const int32_t layers = static_cast<int32_t>(w.enc_layers.size());
  // One slot per list entry, in list order and not by depth, since that order decides the layout
  // of r.cat. Two entries that name the same layer each get a copy.
  std::vector<Frames> captures(hp.layer_indices.size());
  // Captures x by reference, so each call stores its state at that moment. Calls for layers after
  // the first do nothing.
  const auto record = [&](int32_t layer, Rows& into) {
    if (layer == 0)
      for (const auto& row : x) append(into, row);
  };
  for (int32_t i = 0; i < layers; ++i) {
    const auto& l = w.enc_layers[static_cast<size_t>(i)];
    add_scaled(
        x, feed_forward(x, l.ff1_norm_w, l.ff1_norm_b, l.ff1_up_w, l.ff1_up_b, l.ff1_down_w, l.ff1_down_b),
        0.5);
    record(i, r.layer0_steps[0]);
    add_scaled(x, block_attention(x, l, hp), 1.0);
    record(i, r.layer0_steps[1]);
    add_scaled(x, conv_module(x, l, hp), 1.0);
    record(i, r.layer0_steps[2]);
    add_scaled(
        x, feed_forward(x, l.ff2_norm_w, l.ff2_norm_b, l.ff2_up_w, l.ff2_up_b, l.ff2_down_w, l.ff2_down_b),
        0.5);
    record(i, r.layer0_steps[3]);
    // The closing norm replaces x; it is not a residual branch.
    for (auto& row : x) row = layer_norm(row, l.post_norm_w, l.post_norm_b, 1e-5);
    record(i, r.layer0_out);
    // True once, after half the layers: i = 1 of 4, or i = 0 of 2. The loader demands at least 2
    // layers, so the point exists. The character probabilities are mapped back to the encoder
    // width and added to the frame, so later layers depend on them.
    if (i + 1 == layers / 2) {
      for (auto& row : x) {
        std::vector<double> logits = linear(w.ctc_w, w.ctc_b, row);
        // Stored before softmax overwrites the logits in place. Entry 0 of the probabilities is
        // then kept as the blank.
        append(r.ctc_logits, logits);
        softmax(logits);
        r.blank.push_back(logits[0]);
        const std::vector<double> back = linear(w.bypass_w, w.bypass_b, logits);
        for (size_t c = 0; c < row.size(); ++c) row[c] += back[c];
      }
    }
    // Comes after the feedback above, so a capture of the middle layer includes it, while
    // layer0_out was recorded before it.
    for (size_t c = 0; c < captures.size(); ++c)
      if (resolve(hp.layer_indices[c], layers) == i) captures[c] = x;
  }
  if (w.bpe_w != nullptr)
    for (const auto& row : x) append(r.bpe_logits, linear(w.bpe_w, w.bpe_b, row));
  // Joins the captures per frame: with 2 captures of width 8, frame 1 starts at value 16. Each
  // capture must have been filled, so the list entries must resolve to existing layers.
  for (int32_t t = 0; t < n_frames; ++t)
    for (const Frames& c : captures) append(r.cat, c[static_cast<size_t>(t)]);
  return r;
}

// Turns each window of prj_block_size frames into q tokens by letting learned queries attend to
// the frames of that window only. cat must have the layout that reference_encoder gives its cat
// field.
Rows reference_projector(const GraniteNarModel& m, const std::vector<float>& cat, int32_t n_frames) {
  const GraniteNarHParams& hp = m.hparams;
  const auto& w = m.weights;
  const int64_t ep = hp.prj_encoder_dim, nl = hp.prj_num_encoder_layers, width = hp.prj_hidden;
  const int64_t bs = hp.prj_block_size, dr = hp.prj_downsample, q = bs / dr, heads = hp.prj_n_heads,
                d = width / heads;
  const double eps = hp.prj_layernorm_eps;
  // Rounds up: 5 frames in blocks of 4 make 2 windows.
  const int64_t n_w = (n_frames + bs - 1) / bs;
  Frames h;
  for (int64_t t = 0; t < n_frames; ++t) {
    std::vector<double> z;
    for (int64_t l = 0; l < nl; ++l) {
      // Each captured layer has its own norm, so the joined frame is cut apart again. With ep = 8
      // and nl = 2, layer 1 of frame 1 starts at 16 + 8 = 24.
      const auto first = cat.begin() + static_cast<std::ptrdiff_t>(t * ep * nl + l * ep);
      const std::vector<double> part(first, first + static_cast<std::ptrdiff_t>(ep));
      const std::vector<double> normed = layer_norm(part, w.prj_layer_norm_w[static_cast<size_t>(l)],
                                                    w.prj_layer_norm_b[static_cast<size_t>(l)], eps);
      z.insert(z.end(), normed.begin(), normed.end());
    }
    std::vector<double> y = linear(w.prj_layer_proj_w, w.prj_layer_proj_b, z);
    for (double& v : y) v = gelu_tanh(v);
    h.push_back(y);
  }
  // Fills the last window with zero rows after the projection, so padding is zero in the projected
  // space and not a projection of silence.
  h.resize(static_cast<size_t>(n_w * bs), std::vector<double>(static_cast<size_t>(width), 0.0));
  const std::vector<double> positions = host(w.prj_window_positions), query = host(w.prj_query);
  Rows out;
  for (int64_t win = 0; win < n_w; ++win) {
    Frames kv, base, a;
    for (int64_t t = 0; t < bs; ++t) {
      // A copy, because the positions belong only in keys and values; the means below are taken
      // from h without them.
      std::vector<double> row = h[static_cast<size_t>(win * bs + t)];
      for (int64_t c = 0; c < width; ++c)
        row[static_cast<size_t>(c)] += positions[static_cast<size_t>(t * width + c)];
      kv.push_back(row);
    }
    for (int64_t qi = 0; qi < q; ++qi) {
      // Each query starts from the mean of its own dr frames. Padding rows count in that mean,
      // since the divisor stays dr.
      std::vector<double> seed(static_cast<size_t>(width), 0.0);
      for (int64_t g = 0; g < dr; ++g)
        for (int64_t c = 0; c < width; ++c)
          seed[static_cast<size_t>(c)] +=
              h[static_cast<size_t>(win * bs + qi * dr + g)][static_cast<size_t>(c)] /
              static_cast<double>(dr);
      base.push_back(seed);
      a.emplace_back(query.begin() + static_cast<std::ptrdiff_t>(qi * width),
                     query.begin() + static_cast<std::ptrdiff_t>((qi + 1) * width));
    }
    Frames y(static_cast<size_t>(q));
    // A query is kept as two parts whose sum is the layer input: base, first the frame mean, and
    // a, first the learned query. The sum is formed before the exit test, so with 2 layers it is
    // formed 3 times and the last one includes the final feed-forward output.
    for (size_t j = 0;; ++j) {
      for (int64_t qi = 0; qi < q; ++qi) {
        y[static_cast<size_t>(qi)] = base[static_cast<size_t>(qi)];
        for (int64_t c = 0; c < width; ++c)
          y[static_cast<size_t>(qi)][static_cast<size_t>(c)] +=
              a[static_cast<size_t>(qi)][static_cast<size_t>(c)];
      }
      if (j == w.prj_layers.size()) break;
      const auto& l = w.prj_layers[j];
      Frames keys, values;
      // Keys and values are projected anew in each layer, but from the same frames; only the
      // queries change from layer to layer.
      for (const auto& row : kv) {
        keys.push_back(linear(l.k_w, l.k_b, row));
        values.push_back(linear(l.v_w, l.v_b, row));
      }
      // Queries do not see each other: each reads its own y, formed before this loop, so
      // overwriting base and a here cannot affect the next one.
      for (int64_t qi = 0; qi < q; ++qi) {
        const std::vector<double> qq =
            linear(l.q_w, l.q_b, layer_norm(y[static_cast<size_t>(qi)], l.norm_attn_w, l.norm_attn_b, eps));
        std::vector<double> joined(static_cast<size_t>(width), 0.0);
        for (int64_t hh = 0; hh < heads; ++hh) {
          std::vector<double> scores;
          // Padding frames are not masked; with their positions added they take part like real
          // ones.
          for (int64_t t = 0; t < bs; ++t) {
            double dot = 0.0;
            for (int64_t c = 0; c < d; ++c)
              dot += qq[static_cast<size_t>(hh * d + c)] *
                     keys[static_cast<size_t>(t)][static_cast<size_t>(hh * d + c)];
            scores.push_back(dot / std::sqrt(static_cast<double>(d)));
          }
          softmax(scores);
          for (int64_t t = 0; t < bs; ++t)
            for (int64_t c = 0; c < d; ++c)
              joined[static_cast<size_t>(hh * d + c)] +=
                  scores[static_cast<size_t>(t)] *
                  values[static_cast<size_t>(t)][static_cast<size_t>(hh * d + c)];
        }
        const std::vector<double> o = linear(l.out_w, l.out_b, joined);
        std::vector<double> next = y[static_cast<size_t>(qi)];
        for (int64_t c = 0; c < width; ++c) next[static_cast<size_t>(c)] += o[static_cast<size_t>(c)];
        // The residual after attention becomes the new base, and the feed-forward output waits in
        // a until the next pass adds it.
        base[static_cast<size_t>(qi)] = next;
        std::vector<double> f = linear(l.fc1_w, l.fc1_b, layer_norm(next, l.norm_ffn_w, l.norm_ffn_b, eps));
        for (double& v : f) v = silu(v);
        a[static_cast<size_t>(qi)] = linear(l.fc2_w, l.fc2_b, f);
      }
    }
    // Gives q rows per window, padded windows included: 5 frames in blocks of 4 at rate 2 give 4
    // rows.
    for (int64_t qi = 0; qi < q; ++qi)
      append(out, linear(w.prj_out_w, w.prj_out_b,
                         layer_norm(y[static_cast<size_t>(qi)], w.prj_out_norm_w, w.prj_out_norm_b, eps)));
  }
  return out;
}

// Runs the decoder once over the audio rows followed by the slot embeddings and returns logits for
// the slots only. audio must hold n_audio rows of dec_hidden values, and each slot id must be a
// row of the embedding table.
Rows reference_decoder(const GraniteNarModel& m, const std::vector<float>& audio, int32_t n_audio,
                       const std::vector<int32_t>& slots) {
  const GraniteNarHParams& hp = m.hparams;
  const auto& w = m.weights;
  const int64_t width = hp.dec_hidden, hd = hp.dec_head_dim, th = hp.dec_n_heads, tkv = hp.dec_n_kv_heads;
  const double eps = hp.rms_norm_eps;
  const std::vector<double> embd = host(w.token_embd);
  Frames x;
  for (int32_t t = 0; t < n_audio; ++t)
    x.emplace_back(audio.begin() + static_cast<std::ptrdiff_t>(t * width),
                   audio.begin() + static_cast<std::ptrdiff_t>((t + 1) * width));
  for (int32_t id : slots)
    x.emplace_back(embd.begin() + static_cast<std::ptrdiff_t>(id * width),
                   embd.begin() + static_cast<std::ptrdiff_t>((id + 1) * width));
  // The multiplier applies to the audio rows as well as to the token embeddings.
  for (auto& row : x)
    for (double& v : row) v *= hp.embedding_multiplier;
  const size_t n = x.size();
  // Rotary positions, in place. Component i of a head is paired with i + hd / 2, so a head of 8
  // rotates (0, 4), (1, 5), (2, 6) and (3, 7). Row 0 is unchanged because its angle is 0.
  auto rope = [&](std::vector<double>& v, int64_t heads, size_t pos) {
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t i = 0; i < hd / 2; ++i) {
        const double theta =
            static_cast<double>(pos) * std::pow(static_cast<double>(hp.rope_theta),
                                                -2.0 * static_cast<double>(i) / static_cast<double>(hd));
        double& a = v[static_cast<size_t>(h * hd + i)];
        double& b = v[static_cast<size_t>(h * hd + i + hd / 2)];
        // Both old values are needed for both results, so they are saved before a is overwritten.
        const double a0 = a, b0 = b;
        a = a0 * std::cos(theta) - b0 * std::sin(theta);
        b = a0 * std::sin(theta) + b0 * std::cos(theta);
      }
  };
  for (const auto& l : w.dec_layers) {
    Frames q, k, v;
    for (size_t t = 0; t < n; ++t) {
      const std::vector<double> a = rms_norm(x[t], l.norm_attn, eps);
      q.push_back(linear(l.q, nullptr, a));
      k.push_back(linear(l.k, nullptr, a));
      v.push_back(linear(l.v, nullptr, a));
      // Queries and keys have different head counts, so each is rotated with its own; values are
      // not rotated.
      rope(q.back(), th, t);
      rope(k.back(), tkv, t);
    }
    Frames att;
    for (size_t t = 0; t < n; ++t) {
      std::vector<double> joined(static_cast<size_t>(th * hd), 0.0);
      for (int64_t h = 0; h < th; ++h) {
        // Several query heads share one key and value head: with 4 and 2, heads 0 and 1 use 0, and
        // heads 2 and 3 use 1.
        const int64_t kvh = h / (th / tkv);
        std::vector<double> scores;
        // There is no causal mask: each row attends to all rows, later ones included.
        for (size_t j = 0; j < n; ++j) {
          double dot = 0.0;
          for (int64_t c = 0; c < hd; ++c)
            dot += q[t][static_cast<size_t>(h * hd + c)] * k[j][static_cast<size_t>(kvh * hd + c)];
          // The factor comes from the file and takes the place of the usual division by the root
          // of the head size.
          scores.push_back(dot * hp.attention_multiplier);
        }
        softmax(scores);
        for (size_t j = 0; j < n; ++j)
          for (int64_t c = 0; c < hd; ++c)
            joined[static_cast<size_t>(h * hd + c)] += scores[j] * v[j][static_cast<size_t>(kvh * hd + c)];
      }
      att.push_back(linear(l.o, nullptr, joined));
    }
    // Added only after the attention of all rows is done, so no row sees an already updated
    // neighbour.
    add_scaled(x, att, hp.residual_multiplier);
    Frames ffn;
    for (size_t t = 0; t < n; ++t) {
      const std::vector<double> mm = rms_norm(x[t], l.norm_ffn, eps);
      std::vector<double> g = linear(l.gate, nullptr, mm);
      const std::vector<double> u = linear(l.up, nullptr, mm);
      // The gate goes through SiLU and scales the other projection element by element.
      for (size_t c = 0; c < g.size(); ++c) g[c] = silu(g[c]) * u[c];
      ffn.push_back(linear(l.down, nullptr, g));
    }
    add_scaled(x, ffn, hp.residual_multiplier);
  }
  Rows out;
  // Logits are divided by the file's scaling: 8 gives a factor of 0.125. A value of zero or below
  // leaves them unscaled and avoids dividing by zero.
  const double scale = hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f ? 1.0 / hp.logits_scaling : 1.0;
  // Starts after the audio rows; with no slots the result is empty.
  for (size_t t = static_cast<size_t>(n_audio); t < n; ++t) {
    // The embedding table also serves as the output matrix, so each logit is the dot product of
    // the normalised row with one token's embedding.
    std::vector<double> logits = linear(w.token_embd, nullptr, rms_norm(x[t], w.output_norm, eps));
    for (double& v : logits) v *= scale;
    append(out, logits);
  }
  return out;
}

}  // namespace granite_nar_test
