/*
 * Builds a complete tiny Moonshine file in memory and writes it out, and makes the synthetic audio
 * the tests feed it. write_gguf sets the metadata, then lets one Writer add the encoder and
 * decoder tensors, and applies the caller's edit last. Random values come from a seed that the
 * Writer advances for each tensor drawn, so the order of the calls is part of the result: moving
 * or adding a random tensor changes those after it. A designed decoder replaces some of these
 * tensors with fixed ones to follow the chain given by chain_next.
 */
#include "tests/speech/models/moonshine/moonshine_fixture.h"

#include <algorithm>
#include <cmath>

#include "ggml.h"

namespace moonshine_test {
namespace {

using speech_test::GgufFixture;

// The designed decoders live in layer 0: its feed-forward maps the direction of the
// current token onto the next token of the chain (weight kChainGain), and in the audio
// form its cross-attention output (a uniform average over the frames, the queries being
// zero) lands in a subspace of its own that the feed-forward maps onto the words. Other
// layers add nothing. Token t is e_t = u[2t] - u[2t+1]; the audio subspace uses s_j =
// u[2V + 2j] - u[2V + 2j + 1].
constexpr float kChainGain = 1000.0f;
constexpr float kAudioGain = 1.0f;
constexpr float kGateBias = 10.0f;  // SiLU(10) ~ 10: the gate half passes the value half

// Token 3 is 1 at dimension 6, -1 at 7 and 0 elsewhere. The entries sum to zero, so the mean that
// a layer norm subtracts is zero for it; different tokens share no dimension, and the product of a
// direction with itself is 2.
float e(int token, int dim) {
  if (dim == 2 * token) return 1.0f;
  if (dim == 2 * token + 1) return -1.0f;
  return 0.0f;
}
// Continues after the tokens' dimensions: with a vocabulary of 10, word 3 uses 26 and 27, and the
// last word 38 and 39. The audio form therefore needs a width of at least 4 * kVocab.
float s(int word, int dim) {
  return e(kVocab + word, dim);
}

// Adds named tensors to the fixture and picks their type: matrices take m_.matrix_type, while
// norms and biases stay F32. Fixture and description are held by reference and must outlive it.
class Writer {
 public:
  Writer(GgufFixture& g, const TinyMoonshine& m, uint32_t seed = 17) : g_(g), m_(m), seed_(seed) {}

  void random(const std::string& name, std::vector<int64_t> ne, int type = GGML_TYPE_F32) {
    const size_t n = count(ne);
    g_.add_tensor_values(name, ne, type, speech_test::seeded_floats(n, seed_++));
  }
  void matrix(const std::string& name, std::vector<int64_t> ne) {
    random(name, std::move(ne), m_.matrix_type);
  }
  void values(const std::string& name, std::vector<int64_t> ne, const std::vector<float>& v, bool is_matrix) {
    g_.add_tensor_values(name, ne, is_matrix ? m_.matrix_type : GGML_TYPE_F32, v);
  }
  void filled(const std::string& name, std::vector<int64_t> ne, float value) {
    g_.add_tensor_values(name, ne, GGML_TYPE_F32, std::vector<float>(count(ne), value));
  }
  uint32_t next_seed() { return seed_++; }

 private:
  static size_t count(const std::vector<int64_t>& ne) {
    size_t n = 1;
    for (int64_t x : ne) n *= static_cast<size_t>(x);
    return n;
  }
  GgufFixture& g_;
  const TinyMoonshine& m_;
  uint32_t seed_;
};

void add_encoder(Writer& w, const TinyMoonshine& m) {
  const int64_t d = m.d_model;
  const int64_t F = m.enc_ffn;
  const auto& c = m.channels;
  const auto& k = m.kernels;
  w.random("enc.conv.0.weight", {k[0], 1, c[0]}, m.conv_type);
  w.random("enc.conv.1.weight", {k[1], c[0], c[1]}, m.conv_type);
  w.random("enc.conv.1.bias", {c[1]});
  w.random("enc.conv.2.weight", {k[2], c[1], c[2]}, m.conv_type);
  w.random("enc.conv.2.bias", {c[2]});
  w.random("enc.conv.norm.weight", {d});
  w.random("enc.conv.norm.bias", {d});
  w.random("enc.final_norm.weight", {d});
  for (int i = 0; i < m.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    w.random(p + "norm_attn.weight", {d});
    w.matrix(p + "attn.q.weight", {d, d});
    w.matrix(p + "attn.k.weight", {d, d});
    w.matrix(p + "attn.v.weight", {d, d});
    w.matrix(p + "attn.out.weight", {d, d});
    w.random(p + "norm_ffn.weight", {d});
    w.matrix(p + "ffn.fc1.weight", {d, F});
    w.random(p + "ffn.fc1.bias", {F});
    w.matrix(p + "ffn.fc2.weight", {F, d});
    w.random(p + "ffn.fc2.bias", {d});
  }
}

std::vector<float> token_embedding_values(int64_t D) {
  std::vector<float> v(static_cast<size_t>(D * kVocab));
  for (int t = 0; t < kVocab; ++t)
    for (int64_t i = 0; i < D; ++i) v[static_cast<size_t>(t * D + i)] = e(t, static_cast<int>(i));
  return v;
}

// fc2 of layer 0: [G, D], output o reads input i at o * G + i.
std::vector<float> chain_map(const TinyMoonshine& m) {
  const int64_t D = m.d_model;
  const int64_t G = m.dec_ffn;
  std::vector<float> v(static_cast<size_t>(G * D), 0.0f);
  // Adds the outer product of two directions. A direction has product 2 with itself, so the half
  // makes the output for that input exactly gain times out.
  auto add = [&](const std::function<float(int)>& out, const std::function<float(int)>& in, float gain) {
    for (int64_t o = 0; o < D; ++o)
      for (int64_t i = 0; i < G; ++i)
        v[static_cast<size_t>(o * G + i)] += gain / 2.0f * out(static_cast<int>(o)) * in(static_cast<int>(i));
  };
  for (int t = 0; t < kVocab; ++t) {
    if (t == kPad || t == kEos) continue;
    // In the audio form the start token has no chain term, which leaves the first word to the
    // audio terms below; later words follow the chain.
    if (t == kStart && m.decoder == Decoder::kAudioChain) continue;
    const int next = chain_next(t);
    add([&](int o) { return e(next, o); }, [&](int i) { return e(t, i); }, kChainGain);
  }
  if (m.decoder == Decoder::kAudioChain) {
    for (int j = kFirstWord; j < kVocab; ++j)
      add([&](int o) { return e(j, o); }, [&](int i) { return s(j, i); }, kAudioGain);
  }
  return v;
}

// cross_attn.out of layer 0 in the audio form: the average frame, read by random rows,
// lands on the words' audio directions.
std::vector<float> audio_map(const TinyMoonshine& m, uint32_t seed) {
  const int64_t D = m.d_model;
  std::vector<float> r = speech_test::seeded_floats(static_cast<size_t>(kVocab * D), seed);
  // Given directions replace the random rows, one per word from kFirstWord on. Words without one
  // keep a zero row and get nothing from the audio, directions past the vocabulary are ignored,
  // and each one used must hold at least D values.
  if (!m.word_directions.empty()) {
    std::fill(r.begin(), r.end(), 0.0f);
    for (size_t i = 0; i < m.word_directions.size() && kFirstWord + i < kVocab; ++i)
      for (int64_t c = 0; c < D; ++c)
        r[(kFirstWord + i) * static_cast<size_t>(D) + static_cast<size_t>(c)] =
            static_cast<float>(m.word_directions[i][static_cast<size_t>(c)]);
  }
  std::vector<float> v(static_cast<size_t>(D * D), 0.0f);
  // Word j's output is s_j times the product of row j with the average frame, so the word whose
  // row matches the audio best gets the largest share.
  for (int j = kFirstWord; j < kVocab; ++j)
    for (int64_t o = 0; o < D; ++o)
      for (int64_t i = 0; i < D; ++i)
        v[static_cast<size_t>(o * D + i)] += s(j, static_cast<int>(o)) * r[static_cast<size_t>(j * D + i)];
  return v;
}

void add_decoder(Writer& w, const TinyMoonshine& m) {
  const int64_t D = m.d_model;
  const int64_t G = m.dec_ffn;
  const bool designed = m.decoder != Decoder::kRandom;
  if (designed) {
    // With tied embeddings this matrix also reads out the logits, so a state pointing along e_t
    // scores highest for token t.
    w.values("dec.token_embd.weight", {D, kVocab}, token_embedding_values(D), true);
    w.filled("dec.final_norm.weight", {D}, 1.0f);
  } else {
    w.matrix("dec.token_embd.weight", {D, kVocab});
    w.random("dec.final_norm.weight", {D});
  }
  const std::vector<float> zero_dd(static_cast<size_t>(D * D), 0.0f);
  for (int i = 0; i < m.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    const bool first = i == 0;
    // Ones leave the normalised state unscaled, so the designed directions keep their shape;
    // random scales would upset the balance of the +1 and -1 entries.
    auto norm = [&](const std::string& name) {
      if (designed)
        w.filled(name, {D}, 1.0f);
      else
        w.random(name, {D});
    };
    norm(p + "norm_self.weight");
    w.matrix(p + "self_attn.q.weight", {D, D});
    w.matrix(p + "self_attn.k.weight", {D, D});
    w.matrix(p + "self_attn.v.weight", {D, D});
    // A zero output matrix silences self-attention whatever the queries, keys and values are, so
    // those can stay random.
    if (designed)
      w.values(p + "self_attn.out.weight", {D, D}, zero_dd, true);
    else
      w.matrix(p + "self_attn.out.weight", {D, D});
    norm(p + "norm_cross.weight");
    if (m.decoder == Decoder::kAudioChain && first)
      w.values(p + "cross_attn.q.weight", {D, D}, zero_dd, true);
    else
      w.matrix(p + "cross_attn.q.weight", {D, D});
    w.matrix(p + "cross_attn.k.weight", {D, D});
    w.matrix(p + "cross_attn.v.weight", {D, D});
    // In the audio form the seed is drawn even if word directions then override the rows, so
    // giving directions leaves the later random tensors unchanged.
    if (!designed)
      w.matrix(p + "cross_attn.out.weight", {D, D});
    else if (m.decoder == Decoder::kAudioChain && first)
      w.values(p + "cross_attn.out.weight", {D, D}, audio_map(m, w.next_seed()), true);
    else
      w.values(p + "cross_attn.out.weight", {D, D}, zero_dd, true);
    norm(p + "norm_ffn.weight");
    if (designed && first) {
      std::vector<float> fc1(static_cast<size_t>(D * 2 * G), 0.0f);
      // fc1 yields two halves of G: the first copies the state, and the second ignores it and
      // yields the constant gate bias. After the gate an entry x is about 10 * x. The copy stops
      // at the smaller of G and D, so a direction beyond G would be lost.
      for (int64_t o = 0; o < G && o < D; ++o) fc1[static_cast<size_t>(o * D + o)] = 1.0f;
      std::vector<float> bias(static_cast<size_t>(2 * G), 0.0f);
      for (int64_t o = G; o < 2 * G; ++o) bias[static_cast<size_t>(o)] = kGateBias;
      w.values(p + "ffn.fc1.weight", {D, 2 * G}, fc1, true);
      w.values(p + "ffn.fc1.bias", {2 * G}, bias, false);
      w.values(p + "ffn.fc2.weight", {G, D}, chain_map(m), true);
      w.filled(p + "ffn.fc2.bias", {D}, 0.0f);
    } else if (designed) {
      // Later layers keep a random fc1, but a zero fc2 makes their contribution nothing.
      w.matrix(p + "ffn.fc1.weight", {D, 2 * G});
      w.random(p + "ffn.fc1.bias", {2 * G});
      w.values(p + "ffn.fc2.weight", {G, D}, std::vector<float>(static_cast<size_t>(G * D), 0.0f), true);
      w.filled(p + "ffn.fc2.bias", {D}, 0.0f);
    } else {
      w.matrix(p + "ffn.fc1.weight", {D, 2 * G});
      w.random(p + "ffn.fc1.bias", {2 * G});
      w.matrix(p + "ffn.fc2.weight", {G, D});
      w.random(p + "ffn.fc2.bias", {D});
    }
  }
}

}  // namespace

void add_decoder_tensors(speech_test::GgufFixture& g, const TinyMoonshine& m, uint32_t seed) {
  Writer w(g, m, seed);
  add_decoder(w, m);
}

std::vector<float> designed_token_embedding(int64_t d_model) {
  return token_embedding_values(d_model);
}

// The position in the list is the token id, and the length must match kVocab. Bytes E2 96 81 are
// the SentencePiece word-start mark. Its literal is kept apart from the word because a hex escape
// takes in following hex digits: joined to cat, it would go on to read c and a.
std::vector<std::string> vocabulary() {
  return {"<unk>",
          "<s>",
          "</s>",
          "\xE2\x96\x81"
          "the",
          "\xE2\x96\x81"
          "cat",
          "\xE2\x96\x81"
          "sat",
          "\xE2\x96\x81"
          "on",
          "\xE2\x96\x81"
          "a",
          "\xE2\x96\x81"
          "mat",
          "."};
}

// The chain walks up through the words: in a vocabulary of 10, 8 gives 9 and 9 gives the end
// token. Anything else, such as padding or the end token itself, also gives the end.
int32_t chain_next(int32_t token) {
  if (token == kStart) return kFirstWord;
  if (token >= kFirstWord && token + 1 < kVocab) return token + 1;
  return kEos;
}

bool write_gguf(const TinyMoonshine& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit) {
  GgufFixture g;
  const std::vector<std::string> vocab = vocabulary();
  g.set_str("general.architecture", "moonshine");
  g.set_str("general.name", "tiny moonshine");
  g.set_str_array("general.languages", {"en"});
  g.set_str("tokenizer.ggml.model", "unigram");
  g.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  types[kPad] = 2;
  types[kStart] = 3;
  types[kEos] = 3;
  g.set_i32_array("tokenizer.ggml.token_type", types);
  const auto u = [](int v) { return static_cast<uint32_t>(v); };
  g.set_u32("stt.moonshine.encoder.n_layers", u(m.enc_layers));
  g.set_u32("stt.moonshine.encoder.d_model", u(m.d_model));
  g.set_u32("stt.moonshine.encoder.n_heads", u(m.heads));
  g.set_u32("stt.moonshine.encoder.ffn_dim", u(m.enc_ffn));
  g.set_str("stt.moonshine.encoder.activation", "gelu");
  g.set_u32("stt.moonshine.decoder.n_layers", u(m.dec_layers));
  g.set_u32("stt.moonshine.decoder.d_model", u(m.d_model));
  g.set_u32("stt.moonshine.decoder.n_heads", u(m.heads));
  g.set_u32("stt.moonshine.decoder.ffn_dim", u(m.dec_ffn));
  g.set_str("stt.moonshine.decoder.activation", "silu");
  g.set_u32("stt.moonshine.decoder.vocab_size", u(kVocab));
  g.set_u32("stt.moonshine.decoder.max_position_embeddings", u(m.max_positions));
  g.set_bool("stt.moonshine.decoder.tie_word_embeddings", true);
  g.set_u32("stt.moonshine.bos_token_id", kStart);
  g.set_u32("stt.moonshine.eos_token_id", kEos);
  g.set_u32("stt.moonshine.pad_token_id", kPad);
  g.set_u32("stt.moonshine.decoder_start_token_id", kStart);
  g.set_f32("stt.moonshine.partial_rotary_factor", m.partial_rotary);
  g.set_f32("stt.moonshine.rope_theta", 10000.0f);
  g.set_bool("stt.moonshine.attention_bias", false);
  g.set_u32("stt.moonshine.pad_head_dim_to_multiple_of", u(m.pad_head_multiple));
  g.set_i32_array("stt.moonshine.conv_stem.channels", m.channels);
  g.set_u32_array("stt.moonshine.conv_stem.kernel_sizes",
                  {u(m.kernels[0]), u(m.kernels[1]), u(m.kernels[2])});
  g.set_i32_array("stt.moonshine.conv_stem.strides", m.strides);
  g.set_u32("stt.moonshine.conv_stem.groupnorm_num_groups", 1);
  g.set_f32("stt.moonshine.conv_stem.groupnorm_eps", 1e-5f);
  g.set_str("stt.frontend.type", "raw");
  g.set_u32("stt.frontend.sample_rate", 16000);

  Writer w(g, m);
  add_encoder(w, m);
  add_decoder(w, m);
  // Runs after the tensors are in place, so an edit can remove or replace any of them; an empty
  // function is skipped.
  if (edit) edit(g);
  return g.write(path);
}

// A sine with weaker noise on top, both fixed by the seed: seed 1 gives 220 Hz and seed 2 gives
// 260 Hz, so clips with different seeds differ in pitch as well as noise.
std::vector<float> test_audio(int n_samples, uint32_t seed) {
  std::vector<float> noise = speech_test::seeded_floats(static_cast<size_t>(n_samples), seed);
  std::vector<float> out(static_cast<size_t>(n_samples));
  for (int i = 0; i < n_samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[static_cast<size_t>(i)] =
        static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * (180.0 + 40.0 * seed) * t) +
                           0.1 * noise[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace moonshine_test
