/*
 * Recomputes the encoder and the adapter with plain loops in double precision, reading the weights
 * from the loaded model, so that graph results can be compared with values that do not depend on
 * ggml's operators. The encoder normalises each input frame, shortens the sequence with two causal
 * convolutions, then runs pre-norm attention and feed-forward layers with a window per layer. Its
 * frames go to the adapter, which adds positions and projects them if the model has a projection.
 * The decoder is not repeated here: a view of its weights is handed to the Moonshine reference.
 */
#include "tests/speech/models/moonshine_streaming/reference.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace streaming_test {
namespace {

using moonshine_test::read_tensor;
using moonshine_test::reference_attend;
using moonshine_test::reference_layer_norm;
using moonshine_test::reference_linear;
using transcribe::moonshine_streaming::MoonshineStreamingModel;

// For very negative inputs the exponential overflows to infinity and the quotient becomes zero,
// which is the correct limit.
double silu(double x) {
  return x / (1.0 + std::exp(-x));
}

// Causal convolution, kernel 5, stride 2, four zero frames in front: [T][C_in] -> [T'][C_out].
Matrix causal_conv(const Matrix& x, const ggml_tensor* kernel, const ggml_tensor* bias) {
  // ggml lists dimensions innermost first, so the kernel position varies fastest, then the input
  // channel, then the output channel. The index into W below depends on this order.
  const size_t K = static_cast<size_t>(kernel->ne[0]);
  const size_t cin = static_cast<size_t>(kernel->ne[1]);
  const size_t cout = static_cast<size_t>(kernel->ne[2]);
  const std::vector<double> W = read_tensor(kernel);
  const std::vector<double> B = read_tensor(bias);
  // Four zero frames are kernel length minus one, so output t sees inputs 2t - 4 to 2t and nothing
  // later.
  Matrix padded(4, std::vector<double>(cin, 0.0));
  padded.insert(padded.end(), x.begin(), x.end());
  // For 37 frames this gives (41 - 5) / 2 + 1 = 19, half the input rounded up. At least one input
  // frame is required.
  const size_t T = (padded.size() - K) / 2 + 1;
  Matrix y(T, std::vector<double>(cout));
  for (size_t t = 0; t < T; ++t)
    for (size_t o = 0; o < cout; ++o) {
      double s = B[o];
      for (size_t i = 0; i < cin; ++i)
        for (size_t k = 0; k < K; ++k) s += W[(o * cin + i) * K + k] * padded[2 * t + k][i];
      y[t][o] = s;
    }
  return y;
}

// Takes the first matrix by value, so the residual additions below can pass x and assign the
// result back to it.
Matrix add(Matrix a, const Matrix& b) {
  for (size_t t = 0; t < a.size(); ++t)
    for (size_t c = 0; c < a[t].size(); ++c) a[t][c] += b[t][c];
  return a;
}

}  // namespace

Matrix reference_encoder(const MoonshineStreamingModel& model, const std::vector<float>& samples) {
  const auto& hp = model.hparams;
  const auto& w = model.weights;
  const size_t W = static_cast<size_t>(hp.frame_len);
  // Integer division: samples after the last whole frame would not be read.
  const size_t c = samples.size() / W;
  // The weight stores the logarithm of the gain, which keeps the gain itself positive.
  const double gain = std::exp(read_tensor(w.comp_log_k)[0]);
  Matrix x(c, std::vector<double>(W));
  // Each frame is normalised by its own mean and variance, independent of its neighbours, so a
  // frame's values do not change when more audio follows. The variance divides by W, not W - 1.
  for (size_t f = 0; f < c; ++f) {
    double mean = 0.0;
    for (size_t i = 0; i < W; ++i) mean += samples[f * W + i];
    mean /= static_cast<double>(W);
    double var = 0.0;
    for (size_t i = 0; i < W; ++i) var += (samples[f * W + i] - mean) * (samples[f * W + i] - mean);
    var /= static_cast<double>(W);
    // The epsilon keeps the root above zero for a constant frame, whose samples then all map to
    // asinh(0) = 0.
    for (size_t i = 0; i < W; ++i)
      x[f][i] = std::asinh(gain * (samples[f * W + i] - mean) / std::sqrt(var + hp.cmvn_eps));
  }
  x = reference_linear(x, w.linear_w);
  for (auto& row : x)
    for (double& v : row) v = silu(v);
  x = causal_conv(x, w.conv1_w, w.conv1_b);
  for (auto& row : x)
    for (double& v : row) v = silu(v);
  // Unlike the first convolution, this one has no activation after it.
  x = causal_conv(x, w.conv2_w, w.conv2_b);
  const size_t T = x.size();
  for (int l = 0; l < hp.enc_n_layers; ++l) {
    const auto& layer = w.encoder[static_cast<size_t>(l)];
    // Queries, keys and values share one normalised input, while the residual addition below uses
    // x before normalisation.
    const Matrix a = reference_layer_norm(x, layer.norm_attn);
    const Matrix q = reference_linear(a, layer.q);
    const Matrix k = reference_linear(a, layer.k);
    const Matrix v = reference_linear(a, layer.v);
    const int left = hp.window_left(l);
    const int right = hp.window_right(l);
    Matrix o(T);
    for (size_t i = 0; i < T; ++i) {
      // Computed in signed arithmetic, because near the start the value is negative: frame 1 with
      // left 3 gives -1, clamped to 0.
      const size_t first = static_cast<size_t>(std::max<int64_t>(0, static_cast<int64_t>(i) - left + 1));
      // The end is exclusive. Right widths 0 and 1 both stop after the frame itself, so a frame
      // can attend to itself in either case.
      const size_t end = static_cast<size_t>(
          std::min<int64_t>(static_cast<int64_t>(T), static_cast<int64_t>(i) + std::max(right, 1)));
      o[i] = reference_attend(q[i], k, v, first, end, hp.enc_n_heads);
    }
    x = add(x, reference_linear(o, layer.out));
    Matrix f = reference_linear(reference_layer_norm(x, layer.norm_ffn), layer.fc1_w, layer.fc1_b);
    // The exact GELU with the error function, not the tanh approximation.
    for (auto& row : f)
      for (double& value : row) value = 0.5 * value * (1.0 + std::erf(value / std::sqrt(2.0)));
    x = add(x, reference_linear(f, layer.fc2_w, layer.fc2_b));
  }
  return reference_layer_norm(x, w.enc_final_norm);
}

// Row first + t of the table goes to frame t, so first plus the number of frames must not exceed
// the table's rows. Positions are added before the projection because the table has the encoder's
// width.
Matrix reference_adapter(const MoonshineStreamingModel& model, const Matrix& frames, int first) {
  const std::vector<double> table = read_tensor(model.weights.pos_emb);
  const size_t d = static_cast<size_t>(model.hparams.enc_d_model);
  Matrix s = frames;
  for (size_t t = 0; t < s.size(); ++t)
    for (size_t c = 0; c < d; ++c) s[t][c] += table[(static_cast<size_t>(first) + t) * d + c];
  if (model.weights.adapter_proj != nullptr) s = reference_linear(s, model.weights.adapter_proj);
  return s;
}

// The view borrows tensors and the layer list from the model, so the model has to outlive it.
moonshine_test::DecoderView decoder_view(const MoonshineStreamingModel& model) {
  const auto& hp = model.hparams;
  moonshine_test::DecoderView v;
  v.token_embd = model.weights.token_embd;
  v.final_norm = model.weights.dec_final_norm;
  v.head = model.weights.lm_head;
  v.layers = &model.weights.decoder;
  v.heads = hp.dec_n_heads;
  v.n_rot = transcribe::rotary_encdec::rotary_dims(hp.dec_head_dim, hp.partial_rotary_factor);
  v.theta = hp.rope_theta;
  v.gated_width = hp.dec_ffn_dim;
  return v;
}

}  // namespace streaming_test
