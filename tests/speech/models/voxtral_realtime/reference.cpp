/*
 * Recomputes the network in double precision with plain loops, without caches or graphs. The audio
 * path runs from reference_embedder through the encoder layers and the projector to one row per
 * audio token. reference_decoder_logits adds such rows to the token embeddings and takes its
 * feed-forward norms from reference_ada_scale. Weights and sizes come from the loaded Model, so
 * the results share the file's values with the code under test but not its arithmetic.
 */
#include "tests/speech/models/voxtral_realtime/reference.h"

#include <algorithm>
#include <cmath>

#include "tests/speech/kit/audio_lm_reference.h"
#include "tests/speech/kit/encdec_reference.h"
#include "tests/speech/kit/reference_ops.h"

namespace realtime_test {
namespace {

using speech_test::ref::conv3_gelu;
using speech_test::ref::gelu;
using speech_test::ref::linear;
using speech_test::ref::rms_norm;
using speech_test::ref::rope_split_half;
using speech_test::ref::silu;

using speech_test::tensor_values;
using transcribe::voxtral_realtime::Model;

}  // namespace

Rows reference_embedder(const Model& m, const std::vector<float>& mel, int frames) {
  const auto& hp = m.hparams;
  const auto& w = m.weights;
  const int bins = hp.num_mel_bins, d = hp.enc_d_model;
  Rows x(static_cast<size_t>(frames) * bins);
  // The features arrive band by band, mel[b * frames + t], while the convolution takes one row per
  // frame, so this transposes them.
  for (int t = 0; t < frames; ++t)
    for (int b = 0; b < bins; ++b)
      x[static_cast<size_t>(t) * bins + b] = mel[static_cast<size_t>(b) * frames + t];
  x = conv3_gelu(x, frames, bins, d, 1, 2, 0, w.conv0_w, w.conv0_b);
  return conv3_gelu(x, frames, d, d, 2, 1, 0, w.conv1_w, w.conv1_b);
}

Rows reference_audio_embeddings(const Model& m, const std::vector<float>& mel, int frames) {
  const auto& hp = m.hparams;
  const auto& w = m.weights;
  const int d = hp.enc_d_model, A = hp.enc_n_heads * hp.enc_head_dim;
  Rows x = reference_embedder(m, mel, frames);
  // The frame count is taken from the result, as the convolutions need not keep the number of
  // input frames.
  const int T = static_cast<int>(x.size() / d);
  for (const auto& l : w.enc_layers) {
    const Rows h = rms_norm(x, d, tensor_values(l.norm_attn), hp.enc_rms_norm_eps);
    Rows q = linear(h, d, A, l.q_w, l.q_b);
    Rows k = linear(h, d, A, l.k_w);
    const Rows v = linear(h, d, A, l.v_w, l.v_b);
    // Only queries and keys are rotated; positions count from 0 at the first frame of this call.
    rope_split_half(q, T, hp.enc_n_heads, hp.enc_head_dim, hp.enc_rope_theta);
    rope_split_half(k, T, hp.enc_n_heads, hp.enc_head_dim, hp.enc_rope_theta);
    // Attention is causal and limited to the encoder's sliding window. The decoder below passes 0
    // in that place.
    const Rows a = linear(speech_test::ref::attend(q, k, v, T, hp.enc_n_heads, hp.enc_n_heads,
                                                   hp.enc_head_dim, {true, hp.enc_sliding_window}),
                          A, d, l.out_w, l.out_b);
    for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
    const Rows g = rms_norm(x, d, tensor_values(l.norm_ffn), hp.enc_rms_norm_eps);
    const Rows gate = linear(g, d, hp.enc_ffn_dim, l.gate);
    const Rows up = linear(g, d, hp.enc_ffn_dim, l.up);
    Rows act(gate.size());
    for (size_t i = 0; i < act.size(); ++i) act[i] = silu(gate[i]) * up[i];
    const Rows down = linear(act, hp.enc_ffn_dim, d, l.down, l.down_b);
    for (size_t i = 0; i < x.size(); ++i) x[i] += down[i];
  }
  x = rms_norm(x, d, tensor_values(w.enc_norm), hp.enc_rms_norm_eps);
  // Integer division drops frames that do not fill a group. With T = 7 and a factor of 2 there are
  // 3 audio rows, and resize cuts 7 * 8 = 56 values to 3 * 16 = 48. Neighbouring frames already
  // lie next to each other, so no copy is needed to stack them.
  const int n_audio = T / hp.downsample_factor;
  x.resize(static_cast<size_t>(n_audio) * hp.proj_input_dim);
  Rows p = linear(x, hp.proj_input_dim, hp.hidden_size, w.proj_1);
  for (double& e : p) e = gelu(e);
  return linear(p, hp.hidden_size, hp.hidden_size, w.proj_2);
}

Rows reference_ada_scale(const Model& m, int n_delay) {
  const auto& hp = m.hparams;
  const int H = hp.hidden_size, R = hp.ada_hidden, half = hp.time_embed_dim / 2;
  const std::vector<double> inv = tensor_values(m.weights.time_inv_freq);
  // Cosines fill the first half and sines the second, so a delay of 0 gives ones followed by
  // zeros. The vector is H long because the loader insists that time_embed_dim equals the decoder
  // width.
  Rows t(static_cast<size_t>(H), 0.0);
  for (int i = 0; i < half; ++i) {
    t[static_cast<size_t>(i)] = std::cos(n_delay * inv[static_cast<size_t>(i)]);
    t[static_cast<size_t>(half + i)] = std::sin(n_delay * inv[static_cast<size_t>(i)]);
  }
  Rows out;
  for (const auto& l : m.weights.dec_layers) {
    Rows h = linear(t, H, R, l.ada_1);
    for (double& e : h) e = gelu(e);
    const Rows s = linear(h, R, H, l.ada_2);
    const std::vector<double> norm = tensor_values(l.norm_ffn);
    // Appends H values per layer, in layer order; the decoder relies on this when it cuts out its
    // slice at layer * H.
    for (int i = 0; i < H; ++i)
      out.push_back((1.0 + s[static_cast<size_t>(i)]) * norm[static_cast<size_t>(i)]);
  }
  return out;
}

// Needs an audio row for each id: the sum below reads ids.size() * hidden_size values from `audio`
// without checking its length. The whole sequence is computed at once, so row t of the result
// depends on positions 0 to t.
Rows reference_decoder_logits(const Model& m, const std::vector<int32_t>& ids, const Rows& audio,
                              int n_delay) {
  const auto& hp = m.hparams;
  const int H = hp.hidden_size, nh = hp.n_heads, nkv = hp.n_kv_heads, hd = hp.head_dim;
  const int I = hp.intermediate_size;
  const int T = static_cast<int>(ids.size());
  const std::vector<double> E = tensor_values(m.weights.token_embd);
  Rows x(static_cast<size_t>(T) * H);
  for (int t = 0; t < T; ++t)
    for (int i = 0; i < H; ++i)
      x[static_cast<size_t>(t) * H + i] =
          E[static_cast<size_t>(ids[static_cast<size_t>(t)]) * H + i] + audio[static_cast<size_t>(t) * H + i];
  const Rows scale = reference_ada_scale(m, n_delay);
  for (size_t layer = 0; layer < m.weights.dec_layers.size(); ++layer) {
    const auto& l = m.weights.dec_layers[layer];
    const Rows h = rms_norm(x, H, tensor_values(l.norm_attn), hp.rms_norm_eps);
    Rows q = linear(h, H, nh * hd, l.q);
    Rows k = linear(h, H, nkv * hd, l.k);
    const Rows v = linear(h, H, nkv * hd, l.v);
    rope_split_half(q, T, nh, hd, hp.rope_theta);
    rope_split_half(k, T, nkv, hd, hp.rope_theta);
    const Rows a = linear(speech_test::ref::attend(q, k, v, T, nh, nkv, hd, {true, 0}), nh * hd, H, l.o);
    for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
    // The conditioned weights stand in for l.norm_ffn, which is already multiplied into them;
    // applying it again would count it twice.
    const std::vector<double> w(scale.begin() + static_cast<ptrdiff_t>(layer * H),
                                scale.begin() + static_cast<ptrdiff_t>((layer + 1) * H));
    const Rows h2 = rms_norm(x, H, w, hp.rms_norm_eps);
    const Rows gate = linear(h2, H, I, l.gate);
    const Rows up = linear(h2, H, I, l.up);
    Rows act(gate.size());
    for (size_t i = 0; i < act.size(); ++i) act[i] = silu(gate[i]) * up[i];
    const Rows down = linear(act, I, H, l.down);
    for (size_t i = 0; i < x.size(); ++i) x[i] += down[i];
  }
  // The head is tied: the embedding matrix that was read by row at the start serves here as the
  // output projection.
  return linear(rms_norm(x, H, tensor_values(m.weights.output_norm), hp.rms_norm_eps), H, hp.vocab_size,
                m.weights.token_embd);
}

}  // namespace realtime_test
