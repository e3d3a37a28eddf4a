#include "tests/speech/models/moonshine/reference.h"

#include <algorithm>
#include <cmath>

#include "ggml-backend.h"
#include "ggml.h"

namespace moonshine_test {
namespace {

using transcribe::moonshine::MoonshineHParams;
using transcribe::moonshine::MoonshineModel;

std::vector<double> read(const ggml_tensor* t) {
  const size_t n = static_cast<size_t>(ggml_nelements(t));
  std::vector<unsigned char> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  std::vector<float> f(n);
  if (t->type == GGML_TYPE_F32)
    std::copy_n(reinterpret_cast<const float*>(raw.data()), n, f.begin());
  else
    ggml_get_type_traits(t->type)->to_float(raw.data(), f.data(), static_cast<int64_t>(n));
  return {f.begin(), f.end()};
}

// y = W x (+ b) with W stored [in, out].
Matrix linear(const Matrix& x, const ggml_tensor* w, const ggml_tensor* b = nullptr) {
  const size_t in = static_cast<size_t>(w->ne[0]);
  const size_t out = static_cast<size_t>(w->ne[1]);
  const std::vector<double> W = read(w);
  const std::vector<double> B = b != nullptr ? read(b) : std::vector<double>(out, 0.0);
  Matrix y(x.size(), std::vector<double>(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t o = 0; o < out; ++o) {
      double s = B[o];
      for (size_t i = 0; i < in; ++i) s += W[o * in + i] * x[t][i];
      y[t][o] = s;
    }
  return y;
}

Matrix layer_norm(const Matrix& x, const ggml_tensor* w) {
  const std::vector<double> W = read(w);
  Matrix y = x;
  for (auto& row : y) {
    double mean = 0.0;
    for (double v : row) mean += v;
    mean /= static_cast<double>(row.size());
    double var = 0.0;
    for (double v : row) var += (v - mean) * (v - mean);
    var /= static_cast<double>(row.size());
    for (size_t c = 0; c < row.size(); ++c) row[c] = (row[c] - mean) / std::sqrt(var + 1e-5) * W[c];
  }
  return y;
}

double gelu(double x) {
  return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

Matrix add(Matrix a, const Matrix& b) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += b[t][c];
  return a;
}

// Input [T][C_in], kernel [K, C_in, C_out] -> [T'][C_out], no padding.
Matrix conv(const Matrix& x, const ggml_tensor* kernel, const ggml_tensor* bias, int stride) {
  const size_t K = static_cast<size_t>(kernel->ne[0]);
  const size_t cin = static_cast<size_t>(kernel->ne[1]);
  const size_t cout = static_cast<size_t>(kernel->ne[2]);
  const std::vector<double> W = read(kernel);
  const std::vector<double> B = bias != nullptr ? read(bias) : std::vector<double>(cout, 0.0);
  const size_t T = (x.size() - K) / static_cast<size_t>(stride) + 1;
  Matrix y(T, std::vector<double>(cout));
  for (size_t t = 0; t < T; ++t)
    for (size_t o = 0; o < cout; ++o) {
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
  for (size_t h0 = 0; h0 < x.size(); h0 += static_cast<size_t>(head_dim))
    for (int i = 0; i < n_rot / 2; ++i) {
      const double angle = position * std::pow(theta, -2.0 * i / n_rot);
      const double a = x[h0 + 2 * i];
      const double b = x[h0 + 2 * i + 1];
      x[h0 + 2 * i] = a * std::cos(angle) - b * std::sin(angle);
      x[h0 + 2 * i + 1] = a * std::sin(angle) + b * std::cos(angle);
    }
}

// Query row attends keys [0, visible) per head.
std::vector<double> attend(const std::vector<double>& q, const Matrix& k, const Matrix& v, size_t visible,
                           int heads) {
  const size_t h = q.size() / static_cast<size_t>(heads);
  std::vector<double> out(q.size(), 0.0);
  for (size_t head = 0; head < static_cast<size_t>(heads); ++head) {
    std::vector<double> scores(visible);
    double top = -1e300;
    for (size_t j = 0; j < visible; ++j) {
      double s = 0.0;
      for (size_t c = 0; c < h; ++c) s += q[head * h + c] * k[j][head * h + c];
      scores[j] = s / std::sqrt(static_cast<double>(h));
      top = std::max(top, scores[j]);
    }
    double sum = 0.0;
    for (double& s : scores) sum += (s = std::exp(s - top));
    for (size_t j = 0; j < visible; ++j)
      for (size_t c = 0; c < h; ++c) out[head * h + c] += scores[j] / sum * v[j][head * h + c];
  }
  return out;
}

}  // namespace

Matrix reference_encoder(const MoonshineModel& model, const std::vector<float>& samples) {
  const MoonshineHParams& hp = model.hparams;
  const auto& w = model.weights;
  Matrix x(samples.size(), std::vector<double>(1));
  for (size_t i = 0; i < samples.size(); ++i) x[i][0] = samples[i];
  x = conv(x, w.conv0_w, nullptr, hp.conv_strides[0]);
  double mean = 0.0;
  double count = 0.0;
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
  var /= count;
  const std::vector<double> gw = read(w.conv_norm_w);
  const std::vector<double> gb = read(w.conv_norm_b);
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
  const int n_rot = transcribe::encdec::rotary_dims(h, hp.partial_rotary_factor);
  for (const auto& layer : w.encoder) {
    const Matrix a = layer_norm(x, layer.norm_attn);
    Matrix q = linear(a, layer.q);
    Matrix k = linear(a, layer.k);
    const Matrix v = linear(a, layer.v);
    for (size_t t = 0; t < x.size(); ++t) {
      rotate(q[t], h, n_rot, hp.rope_theta, static_cast<int>(t));
      rotate(k[t], h, n_rot, hp.rope_theta, static_cast<int>(t));
    }
    Matrix o(x.size());
    for (size_t t = 0; t < x.size(); ++t) o[t] = attend(q[t], k, v, x.size(), heads);
    x = add(x, linear(o, layer.out));
    Matrix f = linear(layer_norm(x, layer.norm_ffn), layer.fc1_w, layer.fc1_b);
    for (auto& row : f)
      for (double& value : row) value = gelu(value);
    x = add(x, linear(f, layer.fc2_w, layer.fc2_b));
  }
  return layer_norm(x, w.enc_final_norm);
}

Matrix reference_logits(const MoonshineModel& model, const Matrix& frames,
                        const std::vector<int32_t>& tokens) {
  const MoonshineHParams& hp = model.hparams;
  const auto& w = model.weights;
  const size_t D = static_cast<size_t>(hp.dec_d_model);
  const std::vector<double> E = read(w.token_embd);
  Matrix x(tokens.size(), std::vector<double>(D));
  for (size_t p = 0; p < tokens.size(); ++p)
    for (size_t c = 0; c < D; ++c) x[p][c] = E[static_cast<size_t>(tokens[p]) * D + c];
  const int heads = hp.dec_n_heads;
  const int h = hp.dec_d_model / heads;
  const int n_rot = transcribe::encdec::rotary_dims(h, hp.partial_rotary_factor);
  const size_t G = static_cast<size_t>(hp.dec_ffn_dim);
  for (const auto& layer : w.decoder) {
    const Matrix a = layer_norm(x, layer.norm_self);
    Matrix q = linear(a, layer.self_q);
    Matrix k = linear(a, layer.self_k);
    const Matrix v = linear(a, layer.self_v);
    for (size_t p = 0; p < x.size(); ++p) {
      rotate(q[p], h, n_rot, hp.rope_theta, static_cast<int>(p));
      rotate(k[p], h, n_rot, hp.rope_theta, static_cast<int>(p));
    }
    Matrix o(x.size());
    for (size_t p = 0; p < x.size(); ++p) o[p] = attend(q[p], k, v, p + 1, heads);
    x = add(x, linear(o, layer.self_out));
    const Matrix cq = linear(layer_norm(x, layer.norm_cross), layer.cross_q);
    const Matrix ck = linear(frames, layer.cross_k);
    const Matrix cv = linear(frames, layer.cross_v);
    for (size_t p = 0; p < x.size(); ++p) o[p] = attend(cq[p], ck, cv, frames.size(), heads);
    x = add(x, linear(o, layer.cross_out));
    const Matrix u = linear(layer_norm(x, layer.norm_ffn), layer.fc1_w, layer.fc1_b);
    Matrix g(x.size(), std::vector<double>(G));
    for (size_t p = 0; p < x.size(); ++p)
      for (size_t c = 0; c < G; ++c) {
        const double gate = u[p][G + c];
        g[p][c] = gate / (1.0 + std::exp(-gate)) * u[p][c];
      }
    x = add(x, linear(g, layer.fc2_w, layer.fc2_b));
  }
  return linear(layer_norm(x, w.dec_final_norm), w.token_embd);
}

std::vector<double> reference_mean_cross_value(const MoonshineModel& model, const Matrix& frames) {
  const Matrix v = linear(frames, model.weights.decoder[0].cross_v);
  std::vector<double> mean(v[0].size(), 0.0);
  for (const auto& row : v)
    for (size_t c = 0; c < row.size(); ++c) mean[c] += row[c] / static_cast<double>(v.size());
  return mean;
}

std::vector<int32_t> reference_greedy(const MoonshineModel& model, const Matrix& frames, bool* ended) {
  const MoonshineHParams& hp = model.hparams;
  std::vector<int32_t> inputs = {hp.decoder_start_token_id};
  std::vector<int32_t> out;
  *ended = false;
  while (static_cast<int>(inputs.size()) <= hp.max_position_embeddings) {
    const Matrix logits = reference_logits(model, frames, inputs);
    const std::vector<double>& last = logits.back();
    const int32_t next = static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin());
    if (next == hp.eos_token_id) {
      *ended = true;
      break;
    }
    out.push_back(next);
    inputs.push_back(next);
  }
  return out;
}

}  // namespace moonshine_test
