// The moss encoder and adaptor against a plain double-precision reference of the same tiny
// network, chunk by chunk (differences relative to the reference's largest value), with
// and without flash attention; and the builders' refusals.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/models/moss/encoder.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/log_capture.h"
#include "tests/speech/models/moss/loaded.h"

namespace {

using moss_test::Loaded;
using moss_test::TinyMoss;
using speech_test::tensor_values;
namespace mo = transcribe::moss;
using Rows = std::vector<double>;

// The exact form with erf, not the tanh approximation.
double gelu(double x) {
  return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

// Works in place, so callers that still need the input for a residual sum pass a copy. The
// variance divides by n, not n - 1, and eps is added inside the square root.
void layer_norm(double* v, int n, const std::vector<double>& w, const std::vector<double>& b, double eps) {
  double mean = 0, var = 0;
  for (int i = 0; i < n; ++i) mean += v[i];
  mean /= n;
  for (int i = 0; i < n; ++i) var += (v[i] - mean) * (v[i] - mean);
  var /= n;
  for (int i = 0; i < n; ++i) v[i] = (v[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
}

// y = W x (+ b) with W [in, out] in ggml order.
std::vector<double> linear(const std::vector<double>& W, const std::vector<double>& b, const double* x,
                           int in, int out) {
  std::vector<double> y(static_cast<size_t>(out));
  for (int j = 0; j < out; ++j) {
    // An empty b means the layer has no bias, as with the attention keys below.
    double acc = b.empty() ? 0.0 : b[static_cast<size_t>(j)];
    for (int i = 0; i < in; ++i) acc += W[static_cast<size_t>(j) * in + i] * x[i];
    y[static_cast<size_t>(j)] = acc;
  }
  return y;
}

// Encoder frames of one chunk: [T][D] from band-major mel [M][F].
Rows reference_chunk(const mo::MossWeights& w, const mo::MossHParams& hp, const std::vector<float>& mel,
                     int F) {
  // The second convolution has stride 2, so 100 mel frames give 50 encoder frames. F is expected
  // to be even.
  const int M = hp.num_mel_bins, D = hp.enc_d_model, T = F / 2;
  const std::vector<double> W0 = tensor_values(w.conv0_w), B0 = tensor_values(w.conv0_b);
  const std::vector<double> W1 = tensor_values(w.conv1_w), B1 = tensor_values(w.conv1_b);
  const std::vector<double> P = tensor_values(w.pos_emb);
  std::vector<double> h(static_cast<size_t>(D) * F);  // [D][F]
  for (int d = 0; d < D; ++d)
    for (int t = 0; t < F; ++t) {
      double acc = B0[d];
      for (int c = 0; c < M; ++c)
        for (int k = 0; k < 3; ++k) {
          // A kernel of 3 with one frame of zero padding on each side keeps the length: at t = 0
          // the positions are -1, 0 and 1, and -1 is skipped because padding adds nothing.
          const int s = t + k - 1;
          if (s >= 0 && s < F) acc += W0[k + 3 * (c + M * d)] * mel[static_cast<size_t>(c) * F + s];
        }
      h[static_cast<size_t>(d) * F + t] = gelu(acc);
    }
  Rows x(static_cast<size_t>(T) * D);  // [T][D]
  for (int d = 0; d < D; ++d)
    for (int t = 0; t < T; ++t) {
      double acc = B1[d];
      for (int c = 0; c < D; ++c)
        for (int k = 0; k < 3; ++k) {
          // Stride 2 with the same padding: t = 0 reads -1, 0, 1 and t = 1 reads 1, 2, 3. For even
          // F the last frame ends exactly at F - 1.
          const int s = 2 * t + k - 1;
          if (s >= 0 && s < F) acc += W1[k + 3 * (c + D * d)] * h[static_cast<size_t>(c) * F + s];
        }
      // The position row is added after the activation, and only the first T rows of the table are
      // used.
      x[static_cast<size_t>(t) * D + d] = gelu(acc) + P[static_cast<size_t>(t) * D + d];
    }
  const int heads = hp.enc_n_heads, hd = D / heads;
  for (const auto& l : w.enc_layers) {
    Rows q(x.size()), k(x.size()), v(x.size());
    for (int t = 0; t < T; ++t) {
      // A normalized copy; x keeps the unnormalized values for the residual sum.
      std::vector<double> n(x.begin() + t * D, x.begin() + (t + 1) * D);
      layer_norm(n.data(), D, tensor_values(l.norm_attn_w), tensor_values(l.norm_attn_b), 1e-5);
      const auto qt = linear(tensor_values(l.q_w), tensor_values(l.q_b), n.data(), D, D);
      // The key projection has no bias, unlike query and value.
      const auto kt = linear(tensor_values(l.k_w), {}, n.data(), D, D);
      const auto vt = linear(tensor_values(l.v_w), tensor_values(l.v_b), n.data(), D, D);
      std::copy(qt.begin(), qt.end(), q.begin() + t * D);
      std::copy(kt.begin(), kt.end(), k.begin() + t * D);
      std::copy(vt.begin(), vt.end(), v.begin() + t * D);
    }
    const std::vector<double> Wo = tensor_values(l.out_w), Bo = tensor_values(l.out_b);
    Rows att(x.size(), 0.0);
    for (int head = 0; head < heads; ++head)
      for (int i = 0; i < T; ++i) {
        std::vector<double> s(static_cast<size_t>(T));
        // The largest score is subtracted before exponentiation, so the biggest exponential is 1
        // and none can overflow.
        double best = -1e300;
        for (int j = 0; j < T; ++j) {
          double dot = 0;
          for (int e = 0; e < hd; ++e) dot += q[i * D + head * hd + e] * k[j * D + head * hd + e];
          s[static_cast<size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
          best = std::max(best, s[static_cast<size_t>(j)]);
        }
        double sum = 0;
        // Each score is replaced by its exponential while the sum is formed; the division by the
        // sum happens where the weights are used.
        for (double& e : s) sum += (e = std::exp(e - best));
        for (int j = 0; j < T; ++j)
          for (int e = 0; e < hd; ++e)
            att[i * D + head * hd + e] += s[static_cast<size_t>(j)] / sum * v[j * D + head * hd + e];
      }
    // Attention is finished for all frames before x changes, so each frame has attended to the
    // layer's input. From here on frames do not interact, which allows the residual and
    // feed-forward steps to run frame by frame.
    for (int t = 0; t < T; ++t) {
      const auto o = linear(Wo, Bo, att.data() + t * D, D, D);
      for (int d = 0; d < D; ++d) x[t * D + d] += o[static_cast<size_t>(d)];
      std::vector<double> n(x.begin() + t * D, x.begin() + (t + 1) * D);
      layer_norm(n.data(), D, tensor_values(l.norm_ffn_w), tensor_values(l.norm_ffn_b), 1e-5);
      auto f = linear(tensor_values(l.fc1_w), tensor_values(l.fc1_b), n.data(), D, hp.enc_ffn_dim);
      for (double& e : f) e = gelu(e);
      const auto y = linear(tensor_values(l.fc2_w), tensor_values(l.fc2_b), f.data(), hp.enc_ffn_dim, D);
      for (int d = 0; d < D; ++d) x[t * D + d] += y[static_cast<size_t>(d)];
    }
  }
  for (int t = 0; t < T; ++t)
    layer_norm(x.data() + t * D, D, tensor_values(w.final_norm_w), tensor_values(w.final_norm_b), 1e-5);
  return x;
}

// Cuts the flat frame values into runs of A, so neighbouring encoder frames are merged simply by
// lying next to each other. Each run becomes one row of H values through two linear layers and a
// layer norm.
Rows reference_adaptor(const mo::MossWeights& w, const mo::MossHParams& hp, const Rows& frames) {
  const int D = hp.enc_d_model, H = hp.hidden_size, A = hp.adaptor_input_dim;
  const int T_enc = static_cast<int>(frames.size()) / A;
  Rows out;
  for (int t = 0; t < T_enc; ++t) {
    auto y = linear(tensor_values(w.fc1_w), tensor_values(w.fc1_b),
                    frames.data() + static_cast<size_t>(t) * A, A, H);
    // SiLU, written as x / (1 + exp(-x)).
    for (double& e : y) e = e / (1.0 + std::exp(-e));
    auto z = linear(tensor_values(w.fc2_w), tensor_values(w.fc2_b), y.data(), H, H);
    // This norm subtracts the mean and has a bias, although its epsilon comes from rms_norm_eps;
    // the encoder norms use 1e-5.
    layer_norm(z.data(), H, tensor_values(w.norm_out_w), tensor_values(w.norm_out_b), hp.rms_norm_eps);
    out.insert(out.end(), z.begin(), z.end());
  }
  (void)D;
  return out;
}

// Encodes each chunk on its own, so no attention crosses a chunk border, then joins the kept
// frames and runs the adaptor once over all of them.
Rows reference_encode(const mo::MossModel& m, const std::vector<float>& audio) {
  const mo::MossHParams& hp = m.hparams;
  const int64_t C = mo::chunk_samples(hp);
  Rows frames;
  for (int64_t start = 0; start < static_cast<int64_t>(audio.size()); start += C) {
    const int64_t real = std::min<int64_t>(static_cast<int64_t>(audio.size()) - start, C);
    // A short last chunk is filled up with zeros, so each chunk yields a mel of full length.
    std::vector<float> chunk(static_cast<size_t>(C), 0.0f);
    std::copy(audio.begin() + start, audio.begin() + start + real, chunk.begin());
    std::vector<float> mel;
    int bands = 0, F = 0;
    // EXPECT instead of ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_EQ(m.frontend->compute(chunk.data(), chunk.size(), mel, bands, F, 1), TRANSCRIBE_OK);
    const Rows x = reference_chunk(m.weights, hp, mel, F);
    // Only frames backed by real samples are kept: tokens times frames per token times values per
    // frame. The remainder comes from the zero padding and would add tokens the model does not
    // produce.
    const size_t keep =
        static_cast<size_t>(mo::audio_token_count(real, hp)) * hp.audio_merge_size * hp.enc_d_model;
    frames.insert(frames.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(keep));
  }
  return reference_adaptor(m.weights, hp, frames);
}

// The scale starts at 1, so the result is an absolute difference when the reference stays below 1.
// With a worst difference of 0.01 and a largest reference value of 5 it is 0.002. A size mismatch
// is reported as a failure, and the overlap is still compared.
double max_rel_diff(const std::vector<float>& got, const Rows& want) {
  EXPECT_EQ(got.size(), want.size());
  double worst = 0, scale = 1.0;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    worst = std::max(worst, std::abs(got[i] - want[i]));
    scale = std::max(scale, std::abs(want[i]));
  }
  return worst / scale;
}

TEST(MossEncoder, ChunksAndAdaptorMatchTheReference) {
  for (const bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    TinyMoss m;
    m.random_decoder = true;
    Loaded l(m);
    // Set on the session after loading, so both attention paths are checked against the same
    // reference; the flash path gets the looser bound of 2e-2.
    l.session().encoder_use_flash = flash;
    for (const double seconds : {0.7, 2.3}) {
      const std::vector<float> audio = moss_test::test_audio(seconds);
      std::vector<float> out;
      int32_t T_enc = 0;
      int64_t mel_us = 0, enc_us = 0;
      ASSERT_EQ(mo::encode(l.session(), l.model(), audio.data(), static_cast<int64_t>(audio.size()), false,
                           out, T_enc, mel_us, enc_us),
                TRANSCRIBE_OK);
      // The token count must follow from the number of samples alone, by the same function the
      // reference uses for trimming.
      EXPECT_EQ(T_enc, mo::audio_token_count(static_cast<int64_t>(audio.size()), l.model().hparams));
      EXPECT_LT(max_rel_diff(out, reference_encode(l.model(), audio)), flash ? 2e-2 : 1e-3) << seconds;
    }
  }
}

// Each refusal has to show in two ways, a null graph and a log message naming the offending value.
TEST(MossEncoder, BuildersRefuseBadGeometry) {
  Loaded l(TinyMoss{});
  speech_test::LogCapture log;
  ASSERT_EQ(mo::new_graph_context(l.session(), 16), TRANSCRIBE_OK);
  ggml_context* ctx = l.session().graph_ctx;
  // 99 is odd and cannot be halved evenly by the stride-2 convolution.
  EXPECT_EQ(mo::build_encoder_graph(ctx, l.model().weights, l.model().hparams, 99, true).graph, nullptr);
  EXPECT_TRUE(log.contains("moss encoder: invalid n_mel_frames=99"));
  // 102 is even and passes that check, but gives 51 encoder frames, one more than the position
  // table holds.
  EXPECT_EQ(mo::build_encoder_graph(ctx, l.model().weights, l.model().hparams, 102, true).graph, nullptr);
  EXPECT_TRUE(log.contains("moss encoder: T_enc=51 exceeds max_source_positions=50"));
  // Five frames cannot be grouped in pairs without a remainder.
  EXPECT_EQ(mo::build_adaptor_graph(ctx, l.model().weights, l.model().hparams, 5).graph, nullptr);
  EXPECT_TRUE(log.contains("moss adaptor: invalid T_trim=5 (merge=2)"));
}

}  // namespace
