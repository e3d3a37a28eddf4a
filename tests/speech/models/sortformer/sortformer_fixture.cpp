/*
 * Builds a miniature sortformer model file and the audio to run through it. Three functions add
 * the tensors of the front, the conformer and the head, write_keys adds the matching metadata, and
 * write_gguf joins both and applies the caller's edits. Shapes and keys are taken from the same
 * TinySortformer, so they have to change together. The weights are either random, to exercise all
 * the arithmetic, or designed, so that two frequency bins pass almost directly to the first two
 * speaker outputs. tones makes 16 kHz audio that can drive those bins.
 */
#include "tests/speech/models/sortformer/sortformer_fixture.h"

#include <cmath>
#include <random>

#include "ggml.h"
#include "tests/speech/kit/conformer_specs.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/subsampling_specs.h"
#include "tests/speech/kit/tensor_specs.h"

namespace sortformer_test {
namespace {

using speech_test::GgufFixture;

// Each of the three stages halves the count and rounds up: 9 bins become 5, then 3, then 2. The
// formula needs n to be at least 1.
int64_t bins_after_subsampling(int64_t n) {
  for (int i = 0; i < 3; ++i) n = (n - 1) / 2 + 1;
  return n;
}

// Adds the constant and identity fills that the designed network is made of. Shapes are in ggml
// order, with the fastest dimension first.
class Builder : public speech_test::TensorSpecBuilder {
 public:
  explicit Builder(const TinySortformer& m) : TensorSpecBuilder(m.matrix_type, m.seed, m.prefix) {}
  void zeros(const std::string& name, std::vector<int64_t> ne) { constant(name, std::move(ne), 0.0f); }
  void ones(const std::string& name, std::vector<int64_t> ne) { constant(name, std::move(ne), 1.0f); }
  // [n, n] identity.
  void identity(const std::string& name, int64_t n) {
    // The matrix is symmetric, so it does not matter which dimension is the input.
    std::vector<float> v(static_cast<size_t>(n * n), 0.0f);
    for (int64_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
    values(name, {n, n}, std::move(v));
  }
};

// A 3x3 kernel whose centre is 1: with stride 2 and padding 1 each stage keeps every
// second frame and bin unchanged.
std::vector<float> centre_tap(int64_t channels) {
  std::vector<float> v(static_cast<size_t>(9 * channels), 0.0f);
  // Each channel has nine consecutive values, and offset 4 is row 1, column 1 of its kernel. Three
  // such stages in a row pick inputs 0, 8, 16 and so on.
  for (int64_t c = 0; c < channels; ++c) v[c * 9 + 4] = 1.0f;
  return v;
}

void pre_encode(const TinySortformer& m, Builder& b) {
  const int64_t c = m.channels, d = m.d, f3 = bins_after_subsampling(m.mels);
  if (!m.designed) {
    speech_test::subsampling_front_specs(b, c, f3, d);
    return;
  }
  // One channel; the two bins left (mel bins 0 and 8) become encoder dimensions 0 and 1.
  b.values("enc.pre_encode.conv.0.weight", {3, 3, 1, 1}, centre_tap(1));
  b.values("enc.pre_encode.conv.2.weight", {3, 3, 1, 1}, centre_tap(1));
  b.values("enc.pre_encode.conv.5.weight", {3, 3, 1, 1}, centre_tap(1));
  // The 1x1 convolutions between the strided stages multiply by 1, and all biases below are zero,
  // so they pass their input on.
  b.ones("enc.pre_encode.conv.3.weight", {1, 1, 1, 1});
  b.ones("enc.pre_encode.conv.6.weight", {1, 1, 1, 1});
  for (const char* n : {"0", "2", "3", "5", "6"})
    b.zeros(std::string("enc.pre_encode.conv.") + n + ".bias", {1});
  std::vector<float> out(static_cast<size_t>(f3 * d), 0.0f);
  // Row o of this matrix feeds encoder dimension o and has f3 entries, one per remaining bin. The
  // two ones send bin 0 to dimension 0 and bin 1 to dimension 1, and the other dimensions stay
  // zero. This needs f3 and d to be at least 2.
  out[0 * f3 + 0] = 1.0f;
  out[1 * f3 + 1] = 1.0f;
  b.values("enc.pre_encode.out.weight", {f3, d}, out);
  b.zeros("enc.pre_encode.out.bias", {d});
}

void conformer_layers(const TinySortformer& m, Builder& b) {
  const int64_t d = m.d, f = m.ff, k = m.kernel;
  for (int l = 0; l < m.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    // These four norms stay random even in the designed network: they only feed branches whose
    // last projection is zero there.
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2"}) {
      b.positive(p + n + ".weight", {d}, 0.5f, 1.5f);
      b.random(p + n + ".bias", {d});
    }
    if (m.designed) {
      // A scale of 1 and a bias of 0 leave plain layer normalisation. It still rescales each
      // frame, so what reaches the head is the relative size of the dimensions and not the
      // loudness.
      b.ones(p + "norm_out.weight", {d});
      b.zeros(p + "norm_out.bias", {d});
    } else {
      b.positive(p + "norm_out.weight", {d}, 0.5f, 1.5f);
      b.random(p + "norm_out.bias", {d});
    }
    b.random(p + "ff1.linear1.weight", {d, f}, Builder::kMatrix);
    b.random(p + "ff1.linear1.bias", {f});
    b.random(p + "ff2.linear1.weight", {d, f}, Builder::kMatrix);
    b.random(p + "ff2.linear1.bias", {f});
    // The position projection has a weight but no bias, so it is missing from the list on the next
    // line.
    for (const char* n : {"q", "k", "v", "pos"})
      b.random(p + "attn.linear_" + n + ".weight", {d, d}, Builder::kMatrix);
    for (const char* n : {"q", "k", "v"}) b.random(p + "attn.linear_" + n + ".bias", {d});
    // One bias vector per head, each as wide as the head, so the number of heads must divide d.
    b.random(p + "attn.pos_bias_u", {d / m.heads, m.heads});
    b.random(p + "attn.pos_bias_v", {d / m.heads, m.heads});
    // Gives 2 * d channels, while the depthwise convolution after it takes d: the gated linear
    // unit between them uses one half to gate the other.
    b.random(p + "conv.pointwise1.weight", {1, d, 2 * d}, Builder::kConv);
    b.random(p + "conv.pointwise1.bias", {2 * d});
    b.random(p + "conv.depthwise.weight", {k, 1, d}, Builder::kConv);
    b.random(p + "conv.depthwise.bias", {d});
    b.positive(p + "conv.bn.weight", {d}, 0.5f, 1.5f);
    b.random(p + "conv.bn.bias", {d});
    b.random(p + "conv.bn.running_mean", {d});
    // Kept between 0.5 and 1.5, because batch normalisation divides by the square root of the
    // variance.
    b.positive(p + "conv.bn.running_var", {d}, 0.5f, 1.5f);
    // In the designed network every path that mixes frames or dimensions adds nothing.
    if (m.designed) {
      // Zeroing the last projection of a residual branch makes the layer compute x + 0, whatever
      // the random weights before it produce. The biases must be zero too, or each branch would
      // add a constant.
      b.zeros(p + "ff1.linear2.weight", {f, d});
      b.zeros(p + "ff2.linear2.weight", {f, d});
      b.zeros(p + "attn.linear_out.weight", {d, d});
      b.zeros(p + "conv.pointwise2.weight", {1, d, d});
      for (const char* n :
           {"ff1.linear2.bias", "ff2.linear2.bias", "attn.linear_out.bias", "conv.pointwise2.bias"})
        b.zeros(p + n, {d});
    } else {
      b.random(p + "ff1.linear2.weight", {f, d}, Builder::kMatrix);
      b.random(p + "ff2.linear2.weight", {f, d}, Builder::kMatrix);
      b.random(p + "attn.linear_out.weight", {d, d}, Builder::kMatrix);
      b.random(p + "conv.pointwise2.weight", {1, d, d}, Builder::kConv);
      for (const char* n :
           {"ff1.linear2.bias", "ff2.linear2.bias", "attn.linear_out.bias", "conv.pointwise2.bias"})
        b.random(p + n, {d});
    }
  }
}

void head(const TinySortformer& m, Builder& b) {
  const int64_t d = m.d, e = m.tf_d, f = m.tf_ff, s = m.speakers;
  if (m.designed) {
    // The identity is d by d, so the designed network needs the transformer width tf_d to equal d.
    b.identity("diar.encoder_proj.weight", d);
  } else {
    b.random("diar.encoder_proj.weight", {d, e}, Builder::kMatrix);
  }
  if (m.designed) {
    b.zeros("diar.encoder_proj.bias", {e});
  } else {
    b.random("diar.encoder_proj.bias", {e});
  }
  for (int t = 0; t < m.tf_layers; ++t) {
    const std::string p = "tf.blocks." + std::to_string(t) + ".";
    for (const char* n : {"norm_1", "norm_2"}) {
      if (m.designed) {
        // With both branches zero a block is just two plain layer norms. A frame that already has
        // mean 0 and variance 1 passes through them almost unchanged, so the number of blocks
        // hardly matters.
        b.ones(p + n + ".weight", {e});
        b.zeros(p + n + ".bias", {e});
      } else {
        b.positive(p + n + ".weight", {e}, 0.5f, 1.5f);
        b.random(p + n + ".bias", {e});
      }
    }
    for (const char* n : {"q", "k", "v"}) {
      b.random(p + "attn." + n + ".weight", {e, e}, Builder::kMatrix);
      b.random(p + "attn." + n + ".bias", {e});
    }
    b.random(p + "ff.in.weight", {e, f}, Builder::kMatrix);
    b.random(p + "ff.in.bias", {f});
    if (m.designed) {
      // As in the conformer, only the last projection of each branch is zero, so attention and
      // feed-forward still run on random weights but add nothing.
      b.zeros(p + "attn.out.weight", {e, e});
      b.zeros(p + "attn.out.bias", {e});
      b.zeros(p + "ff.out.weight", {f, e});
      b.zeros(p + "ff.out.bias", {e});
    } else {
      b.random(p + "attn.out.weight", {e, e}, Builder::kMatrix);
      b.random(p + "attn.out.bias", {e});
      b.random(p + "ff.out.weight", {f, e}, Builder::kMatrix);
      b.random(p + "ff.out.bias", {e});
    }
  }
  if (m.designed) {
    // The identity leaves the head's ReLU as the only change here: positive values pass and
    // negative ones become 0.
    b.identity("diar.fc1.weight", e);
    b.zeros("diar.fc1.bias", {e});
    // Speaker s listens to dimension s alone (the first two); the others stay silent.
    std::vector<float> w(static_cast<size_t>(e * s), 0.0f);
    // The speaker's logit is 4 * v - 4, which crosses probability 0.5 at v = 1. A value of 2 gives
    // sigmoid(4), about 0.98, and 0 gives sigmoid(-4), about 0.02. Speakers without a weight keep
    // that low value on every frame.
    std::vector<float> bias(static_cast<size_t>(s), -4.0f);
    // The minimum keeps the index inside the matrix when there is only one speaker.
    for (int64_t sp = 0; sp < std::min<int64_t>(s, 2); ++sp) w[sp * e + sp] = 4.0f;
    b.values("diar.single_spk_head.weight", {e, s}, w);
    b.values("diar.single_spk_head.bias", {s}, bias);
  } else {
    b.random("diar.fc1.weight", {e, e}, Builder::kMatrix);
    b.random("diar.fc1.bias", {e});
    b.random("diar.single_spk_head.weight", {e, s}, Builder::kMatrix);
    b.random("diar.single_spk_head.bias", {s});
  }
  // Written with random values in both variants and twice as wide as the other head's input.
  // reference_network computes its probabilities without it.
  b.random("diar.spk_head.weight", {2 * e, s}, Builder::kMatrix);
  b.random("diar.spk_head.bias", {s});
}

}  // namespace

std::vector<TensorSpec> tensors(const TinySortformer& m) {
  return speech_test::specs_of_parts<Builder>(m, pre_encode, conformer_layers, head);
}

// The sizes written here must describe the shapes that the tensor functions produce.
void write_keys(const TinySortformer& m, GgufFixture& g) {
  g.set_u32("stt.sortformer.max_speakers", m.speakers);
  g.set_u32("stt.sortformer.frame_hop", m.frame_hop);
  // The designed front always has one channel, whatever m.channels says, so the key has to say 1
  // as well.
  speech_test::write_conformer_encoder_keys(
      g, "stt.sortformer.encoder.", {m.designed ? 1 : m.channels, m.d, m.ff, m.kernel, m.heads, m.layers});
  g.set_u32("stt.sortformer.encoder.feat_in", m.mels);
  g.set_str("stt.sortformer.encoder.conv_norm_type", "batch_norm");
  g.set_u32("stt.sortformer.transformer.n_layers", m.tf_layers);
  g.set_u32("stt.sortformer.transformer.d_model", m.tf_d);
  g.set_u32("stt.sortformer.transformer.n_heads", m.tf_heads);
  g.set_u32("stt.sortformer.transformer.d_ff", m.tf_ff);
  // Names the activation that the reference applies between the two feed-forward matrices of a
  // transformer block.
  g.set_str("stt.sortformer.transformer.activation", "relu");
  speech_test::write_mel_frontend_keys(g, m.mels);
  g.set_u32("stt.sortformer.stream.chunk_len", m.chunk_len);
  g.set_u32("stt.sortformer.stream.spkcache_len", m.spkcache_len);
  g.set_u32("stt.sortformer.stream.fifo_len", m.fifo_len);
  g.set_u32("stt.sortformer.stream.spkcache_update_period", m.update_period);
}

// Both edit callbacks go to the writer together with the default keys and tensors, so a test can
// alter one detail without building a whole file.
bool write_gguf(const TinySortformer& m, const std::string& path,
                const std::function<void(GgufFixture&)>& edit_keys,
                const std::function<void(std::vector<TensorSpec>&)>& edit_tensors) {
  const auto keys = [&](GgufFixture& g) {
    g.set_str("general.architecture", "sortformer");
    g.set_str("general.name", "tiny sortformer");
    write_keys(m, g);
  };
  return speech_test::write_spec_gguf(path, keys, edit_keys, tensors(m), edit_tensors);
}

// Each part is a frequency in Hz and a length in seconds, and a frequency of 0 means silence.
std::vector<float> tones(const std::vector<std::pair<double, double>>& parts, uint32_t seed) {
  std::mt19937 rng(seed);
  // Noise is added to every sample, silent ones included, so silence is faint noise and not exact
  // zeros. The seed fixes the sequence, which makes repeated calls give the same audio.
  std::normal_distribution<float> noise(0.0f, 1e-4f);
  std::vector<float> out;
  for (const auto& [freq, seconds] : parts) {
    // Adding 0.5 rounds to the nearest sample, so a product that lands just below a whole number,
    // such as 7680 for 0.48 s, does not lose one.
    const size_t n = static_cast<size_t>(seconds * 16000.0 + 0.5);
    for (size_t i = 0; i < n; ++i) {
      // Time is counted from the start of the whole signal, not of the part, so a tone's phase
      // depends on where it begins.
      const double t = static_cast<double>(out.size()) / 16000.0;
      const double v = freq > 0.0 ? 0.5 * std::sin(2.0 * M_PI * freq * t) : 0.0;
      out.push_back(static_cast<float>(v) + noise(rng));
    }
  }
  return out;
}

}  // namespace sortformer_test
