/*
 * Recomputes the network in double precision with plain loops over the loaded weights. Samples
 * pass through three unpadded convolutions and the encoder layers to become frames; the decoder
 * then takes those frames with a token prefix and returns logits for all prefix positions. Greedy
 * decoding repeats that over a growing prefix without a key or value cache, so no state carries
 * over between steps. The decoder reads its tensors and widths from a DecoderView rather than the
 * model, which lets another family with the same layers use it; decoder_view fills one for this
 * model.
 */
#include "tests/speech/models/moonshine/reference.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "tests/speech/kit/matrix_reference.h"
#include "tests/speech/kit/reference_ops.h"

namespace moonshine_test {
namespace {

using speech_test::matrix_add;

using transcribe::moonshine::MoonshineHParams;
using transcribe::moonshine::MoonshineModel;

}  // namespace

std::vector<double> read_tensor(const ggml_tensor* t) {
  return speech_test::ref::values(t);
}

// y = W x (+ b) with W stored [in, out].
Matrix reference_linear(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b) {
  return speech_test::matrix_linear(x, w, b);
}

Matrix reference_layer_norm(const Matrix& x, const ggml_tensor* w) {
  return speech_test::matrix_layer_norm(x, w, nullptr, 1e-5);
}

namespace {

// The exact form through erf, not the tanh approximation; the two differ by more than double
// rounding.
double gelu(double x) {
  return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

// Input [T][C_in], kernel [K, C_in, C_out] -> [T'][C_out], no padding.
Matrix conv(const Matrix& x, const ggml_tensor* kernel, const ggml_tensor* bias, int stride) {
  const size_t K = static_cast<size_t>(kernel->ne[0]);
  const size_t cin = static_cast<size_t>(kernel->ne[1]);
  const size_t cout = static_cast<size_t>(kernel->ne[2]);
  const std::vector<double> W = read_tensor(kernel);
  const std::vector<double> B = bias != nullptr ? read_tensor(bias) : std::vector<double>(cout, 0.0);
  // Only windows that fit whole count, so a remainder at the end is dropped: 1603 rows with K = 7
  // and stride 4 give 1596 / 4 + 1 = 400. x needs at least K rows, as the subtraction is unsigned.
  const size_t T = (x.size() - K) / static_cast<size_t>(stride) + 1;
  Matrix y(T, std::vector<double>(cout));
  for (size_t t = 0; t < T; ++t)
    for (size_t o = 0; o < cout; ++o) {
      // ggml's ne[0] varies fastest, so the kernel position k is the innermost index of W, then
      // the input channel i, then the output channel o.
      double s = B[o];
      for (size_t i = 0; i < cin; ++i)
        for (size_t k = 0; k < K; ++k)
          s += W[(o * cin + i) * K + k] * x[t * static_cast<size_t>(stride) + k][i];
      y[t][o] = s;
    }
  return y;
}

// Rotates adjacent pairs of the first n_rot values of every head of x at `position`.
void rotate(std::vector<double>& x, int head_dim, int n_rot, double theta, int position) {
  // Values from n_rot up to head_dim stay as they are in each head, and position 0 changes nothing
  // because its angle is 0.
  for (size_t h0 = 0; h0 < x.size(); h0 += static_cast<size_t>(head_dim))
    for (int i = 0; i < n_rot / 2; ++i) {
      // Pair 0 turns by `position` radians and later pairs ever more slowly: with theta 10000 and
      // n_rot 8, pair 2 turns by position / 100.
      const double angle = position * std::pow(theta, -2.0 * i / n_rot);
      // Both old values are saved first, since each of the two results needs both.
      const double a = x[h0 + 2 * i];
      const double b = x[h0 + 2 * i + 1];
      x[h0 + 2 * i] = a * std::cos(angle) - b * std::sin(angle);
      x[h0 + 2 * i + 1] = a * std::sin(angle) + b * std::cos(angle);
    }
}

}  // namespace

// Query row attends keys [first, end) per head.
std::vector<double> reference_attend(const std::vector<double>& q, const Matrix& k, const Matrix& v,
                                     size_t first, size_t end, int heads) {
  // q, k and v hold the heads side by side, h values apiece, so head n owns channels n * h to n *
  // h + h - 1. An empty key range leaves the output at zero.
  const size_t h = q.size() / static_cast<size_t>(heads);
  std::vector<double> out(q.size(), 0.0);
  for (size_t head = 0; head < static_cast<size_t>(heads); ++head) {
    std::vector<double> scores(end - first);
    // The largest score is subtracted before exp, so no exponent exceeds 0 and nothing overflows;
    // the common factor cancels in the division by the sum.
    double top = -1e300;
    for (size_t j = 0; j + first < end; ++j) {
      double s = 0.0;
      for (size_t c = 0; c < h; ++c) s += q[head * h + c] * k[first + j][head * h + c];
      scores[j] = s / std::sqrt(static_cast<double>(h));
      top = std::max(top, scores[j]);
    }
    double sum = 0.0;
    // Also overwrites the score with its exponential, which the next loop divides by the finished
    // sum.
    for (double& s : scores) sum += (s = std::exp(s - top));
    for (size_t j = 0; j + first < end; ++j)
      for (size_t c = 0; c < h; ++c) out[head * h + c] += scores[j] / sum * v[first + j][head * h + c];
  }
  return out;
}

Matrix reference_encoder(const MoonshineModel& model, const std::vector<float>& samples) {
  const MoonshineHParams& hp = model.hparams;
  const auto& w = model.weights;
  Matrix x(samples.size(), std::vector<double>(1));
  for (size_t i = 0; i < samples.size(); ++i) x[i][0] = samples[i];
  x = conv(x, w.conv0_w, nullptr, hp.conv_strides[0]);
  double mean = 0.0;
  double count = 0.0;
  // Tanh comes before the normalisation. Its mean and variance run over all frames and channels
  // together (one group), so the values depend on the whole recording and a shorter piece gives
  // different frames.
  for (auto& row : x)
    for (double& v : row) {
      v = std::tanh(v);
      mean += v;
      count += 1.0;
    }
  mean /= count;
  double var = 0.0;
  for (const auto& row : x)
    for (double v : row) var += (v - mean) * (v - mean);
  // Divides by the full count, not count - 1; the epsilon is added below, inside the square root.
  var /= count;
  const std::vector<double> gw = read_tensor(w.conv_norm_w);
  const std::vector<double> gb = read_tensor(w.conv_norm_b);
  for (auto& row : x)
    for (size_t c = 0; c < row.size(); ++c)
      row[c] = (row[c] - mean) / std::sqrt(var + hp.groupnorm_eps) * gw[c] + gb[c];
  x = conv(x, w.conv1_w, w.conv1_b, hp.conv_strides[1]);
  for (auto& row : x)
    for (double& v : row) v = gelu(v);
  x = conv(x, w.conv2_w, w.conv2_b, hp.conv_strides[2]);
  for (auto& row : x)
    for (double& v : row) v = gelu(v);

  const int heads = hp.enc_n_heads;
  const int h = hp.enc_d_model / heads;
  const int n_rot = transcribe::rotary_encdec::rotary_dims(h, hp.partial_rotary_factor);
  for (const auto& layer : w.encoder) {
    // Normalisation comes before attention and before the feed-forward part, and the sums add to
    // the unnormalised x. That is why one more norm follows the last layer.
    const Matrix a = reference_layer_norm(x, layer.norm_attn);
    Matrix q = reference_linear(a, layer.q);
    Matrix k = reference_linear(a, layer.k);
    const Matrix v = reference_linear(a, layer.v);
    // Queries and keys turn by their frame index, values do not: position affects the attention
    // weights, not what is mixed.
    for (size_t t = 0; t < x.size(); ++t) {
      rotate(q[t], h, n_rot, hp.rope_theta, static_cast<int>(t));
      rotate(k[t], h, n_rot, hp.rope_theta, static_cast<int>(t));
    }
    Matrix o(x.size());
    // The key range covers all frames, later ones too; the encoder is not causal.
    for (size_t t = 0; t < x.size(); ++t) o[t] = reference_attend(q[t], k, v, 0, x.size(), heads);
    x = matrix_add(x, reference_linear(o, layer.out));
    Matrix f = reference_linear(reference_layer_norm(x, layer.norm_ffn), layer.fc1_w, layer.fc1_b);
    for (auto& row : f)
      for (double& value : row) value = gelu(value);
    x = matrix_add(x, reference_linear(f, layer.fc2_w, layer.fc2_b));
  }
  return reference_layer_norm(x, w.enc_final_norm);
}

DecoderView decoder_view(const MoonshineModel& model) {
  const MoonshineHParams& hp = model.hparams;
  DecoderView v;
  v.token_embd = model.weights.token_embd;
  v.final_norm = model.weights.dec_final_norm;
  // The output head is the token embedding itself. ggml stores it as [D, V], so it serves as a
  // table of rows here and as the matrix of a linear layer for the logits.
  v.head = model.weights.token_embd;
  v.layers = &model.weights.decoder;
  v.heads = hp.dec_n_heads;
  v.n_rot = transcribe::rotary_encdec::rotary_dims(hp.dec_d_model / hp.dec_n_heads, hp.partial_rotary_factor);
  v.theta = hp.rope_theta;
  // The width after gating; fc1 puts out twice as many values.
  v.gated_width = hp.dec_ffn_dim;
  return v;
}

Matrix reference_decoder_logits(const DecoderView& view, const Matrix& frames,
                                const std::vector<int32_t>& tokens) {
  const size_t D = static_cast<size_t>(view.token_embd->ne[0]);
  const std::vector<double> E = read_tensor(view.token_embd);
  Matrix x(tokens.size(), std::vector<double>(D));
  // Token ids index the table directly and must lie below the vocabulary size.
  for (size_t p = 0; p < tokens.size(); ++p)
    for (size_t c = 0; c < D; ++c) x[p][c] = E[static_cast<size_t>(tokens[p]) * D + c];
  const int heads = view.heads;
  const int h = static_cast<int>(D) / heads;
  const size_t G = static_cast<size_t>(view.gated_width);
  for (const auto& layer : *view.layers) {
    const Matrix a = reference_layer_norm(x, layer.norm_self);
    Matrix q = reference_linear(a, layer.self_q);
    Matrix k = reference_linear(a, layer.self_k);
    const Matrix v = reference_linear(a, layer.self_v);
    for (size_t p = 0; p < x.size(); ++p) {
      rotate(q[p], h, view.n_rot, view.theta, static_cast<int>(p));
      rotate(k[p], h, view.n_rot, view.theta, static_cast<int>(p));
    }
    Matrix o(x.size());
    // Position p sees keys 0 to p only, so p = 2 reads three of them. Adding a token therefore
    // leaves the logits of earlier positions unchanged.
    for (size_t p = 0; p < x.size(); ++p) o[p] = reference_attend(q[p], k, v, 0, p + 1, heads);
    x = matrix_add(x, reference_linear(o, layer.self_out));
    // Cross-attention has no rotation, and its keys and values come from the frames without a
    // further norm. The token positions reach it only through x.
    const Matrix cq = reference_linear(reference_layer_norm(x, layer.norm_cross), layer.cross_q);
    const Matrix ck = reference_linear(frames, layer.cross_k);
    const Matrix cv = reference_linear(frames, layer.cross_v);
    for (size_t p = 0; p < x.size(); ++p) o[p] = reference_attend(cq[p], ck, cv, 0, frames.size(), heads);
    x = matrix_add(x, reference_linear(o, layer.cross_out));
    const Matrix u = reference_linear(reference_layer_norm(x, layer.norm_ffn), layer.fc1_w, layer.fc1_b);
    Matrix g(x.size(), std::vector<double>(G));
    for (size_t p = 0; p < x.size(); ++p)
      for (size_t c = 0; c < G; ++c) {
        // The second half of fc1's output is the gate: SiLU of it multiplies the first half.
        // Swapping the halves would give other results, as only one goes through SiLU.
        const double gate = u[p][G + c];
        g[p][c] = gate / (1.0 + std::exp(-gate)) * u[p][c];
      }
    x = matrix_add(x, reference_linear(g, layer.fc2_w, layer.fc2_b));
  }
  return reference_linear(reference_layer_norm(x, view.final_norm), view.head);
}

std::vector<int32_t> reference_decoder_greedy(const DecoderView& view, const Matrix& frames, int32_t start,
                                              int32_t eos, int cap, bool* ended) {
  std::vector<int32_t> inputs = {start};
  std::vector<int32_t> out;
  *ended = false;
  // inputs counts the start token, so with a cap of 3 the decoder runs on prefixes of 1, 2 and 3
  // tokens and yields at most three ids. An end token that would come on a fourth run is not seen,
  // and `ended` stays false.
  while (static_cast<int>(inputs.size()) <= cap) {
    const Matrix logits = reference_decoder_logits(view, frames, inputs);
    const std::vector<double>& last = logits.back();
    // On a tie max_element returns the first, hence the lowest id.
    const int32_t next = static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin());
    if (next == eos) {
      *ended = true;
      break;
    }
    out.push_back(next);
    inputs.push_back(next);
  }
  return out;
}

Matrix reference_logits(const MoonshineModel& model, const Matrix& frames,
                        const std::vector<int32_t>& tokens) {
  return reference_decoder_logits(decoder_view(model), frames, tokens);
}

std::vector<double> reference_mean_cross_value(const MoonshineModel& model, const Matrix& frames) {
  // Needs at least one frame and one decoder layer. Being linear in the frames, this mean is what
  // a decoder with uniform cross-attention would read.
  const Matrix v = reference_linear(frames, model.weights.decoder[0].cross_v);
  std::vector<double> mean(v[0].size(), 0.0);
  for (const auto& row : v)
    for (size_t c = 0; c < row.size(); ++c) mean[c] += row[c] / static_cast<double>(v.size());
  return mean;
}

std::vector<int32_t> reference_greedy(const MoonshineModel& model, const Matrix& frames, bool* ended) {
  const MoonshineHParams& hp = model.hparams;
  return reference_decoder_greedy(decoder_view(model), frames, hp.decoder_start_token_id, hp.eos_token_id,
                                  hp.max_position_embeddings, ended);
}

}  // namespace moonshine_test
