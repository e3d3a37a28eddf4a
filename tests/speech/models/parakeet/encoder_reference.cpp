/*
 * Computes the encoder output in double precision, so that it can be compared with the model's own
 * result. Mel frames go through the convolutional front, which shortens the time axis, and then
 * through each conformer layer in turn. One positional table and centre, built once from the
 * shortened length, serve the attention of all layers. A prompt, when given and supported, is
 * mixed into the finished rows at the end. Everything is held frame by frame in flat arrays, so
 * each step needs the right row width passed along.
 */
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

// Only the padding in front differs by style: the chunked style pads 2 before and 1 after, the
// others 1 on each side. The output has one row of d_model values per remaining frame.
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
  // Turns band-major input into an image with time as height and bands as width. With 3 frames,
  // band 2 at frame 1 is read from mel[2 * 3 + 1], which is mel[7].
  for (int f = 0; f < h.num_mels; ++f)
    for (int t = 0; t < frames; ++t) x.at(0, t, f) = mel[static_cast<size_t>(f) * frames + t];
  const int C = h.subsampling_channels;
  x = conv3x3(x, w.conv0_w, w.conv0_b, C, false, before, after);
  relu(x);
  x = pointwise(conv3x3(x, w.conv2_w, w.conv2_b, C, true, before, after), w.conv3_w, w.conv3_b);
  relu(x);
  x = pointwise(conv3x3(x, w.conv5_w, w.conv5_b, C, true, before, after), w.conv6_w, w.conv6_b);
  relu(x);
  // Each row holds channel 0's bands, then channel 1's, and so on, the order out_w expects. With C
  // = 4 and x.w = 2, frame 1, channel 3, band 1 lands at (1 * 4 + 3) * 2 + 1 = 15.
  Mat flat(static_cast<size_t>(x.h) * C * x.w);
  for (int t = 0; t < x.h; ++t)
    for (int c = 0; c < C; ++c)
      for (int f = 0; f < x.w; ++f) flat[(static_cast<size_t>(t) * C + c) * x.w + f] = x.at(c, t, f);
  return linear(flat, C * x.w, h.d_model, w.out_w, w.out_b);
}

struct Positions {
  Mat table;  // L rows of d
  int rows = 0, center = 0;
  bool chunked = false;
};

Mat attention(const ParakeetModel& m, const transcribe::ConformerLayerWeights& w, const Mat& x,
              const Positions& pos) {
  const auto& h = m.hparams;
  const int chunk = h.att_context_right + 1;
  const int nl = chunk > 0 ? h.att_context_left / chunk : 0;
  // Frame i sees its whole own chunk, later frames included, plus nl chunks before it. With left 4
  // and right 1, chunk is 2 and nl is 2, so frame 7 (chunk 3) sees frames 2 to 7. The chunk <= 0
  // guard also keeps the division below from dividing by zero.
  const auto in_context = [&](int i, int j) {
    if (!pos.chunked || chunk <= 0) return true;
    const int c = i / chunk;
    return j >= std::max(c - nl, 0) * chunk && j < (c + 1) * chunk;
  };
  return ref::rel_attention(w, h.d_model, h.n_heads, x, pos.table, pos.center, in_context);
}

Mat conv_module(const ParakeetModel& m, const transcribe::parakeet::ParakeetLayerWeights& lw, const Mat& x) {
  const auto& h = m.hparams;
  ref::ConvModuleNorm norm{lw.bn_weight, lw.bn_bias};
  // The running mean and variance are handed over only for batch norm; layer norm has just its
  // scale and bias.
  if (h.conv_norm_type != ConvNormType::layer_norm) {
    norm.mean = lw.bn_running_mean;
    norm.var = lw.bn_running_var;
  }
  return ref::conv_module(lw.block, h.d_model, h.conv_kernel, x, norm, h.conv_context_left,
                          h.conv_context_right);
}

}  // namespace

std::vector<double> reference_encoder(const ParakeetModel& m, const std::vector<float>& mel, int n_frames,
                                      int prompt) {
  const auto& h = m.hparams;
  const int d = h.d_model;
  Mat x = pre_encode(m, mel, n_frames);
  if (h.xscaling)
    for (double& v : x) v *= std::sqrt(static_cast<double>(d));
  // The frame count is taken from the result, since the convolutions have shortened n_frames.
  const int T = static_cast<int>(x.size()) / d;

  Positions pos;
  const bool limited = h.att_context_left >= 0 && h.att_context_right >= 0;
  pos.chunked = h.att_context_style == AttContextStyle::chunked_limited;
  // A full table covers offsets -(T-1) to T-1: T = 5 gives 9 rows with centre 4. The limited
  // regular style with left 4 and right 1 gets 6 rows with centre 4; there the table alone carries
  // the limit.
  pos.rows = (pos.chunked || !limited) ? 2 * T - 1 : h.att_context_left + h.att_context_right + 1;
  pos.center = (!pos.chunked && limited) ? h.att_context_left : (pos.rows - 1) / 2;
  pos.table = ref::rel_position_table(pos.rows, pos.center, d);

  for (const auto& lw : m.weights.layers) {
    const auto& w = lw.block;
    x = ref::conformer_feed_forward(x, d, h.d_ff, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2,
                                    w.ff1_b2);
    const Mat att = attention(m, w, layer_norm(x, d, w.att_norm_w, w.att_norm_b), pos);
    // Attention and convolution return only their change, so the residual is added here, whereas
    // the feed-forward result replaces x directly.
    for (size_t i = 0; i < x.size(); ++i) x[i] += att[i];
    const Mat conv = conv_module(m, lw, layer_norm(x, d, w.conv_norm_w, w.conv_norm_b));
    for (size_t i = 0; i < x.size(); ++i) x[i] += conv[i];
    x = ref::conformer_feed_forward(x, d, h.d_ff, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2,
                                    w.ff2_b2);
    x = layer_norm(x, d, w.final_norm_w, w.final_norm_b);
  }
  if (prompt < 0 || !h.has_prompts()) return x;
  // Each row gets a one-hot prompt appended. With d = 8 and 2 prompts, prompt 1 sets column 9 of
  // 10. The prompt must be below num_prompts, or the one would fall outside its row.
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
