/*
 * Turns a TinyParakeet description into the keys and tensors of a GGUF file, and makes audio to
 * run it on. write_keys and tensors read the same struct, so widths, counts and optional parts
 * must agree between the two. The encoder weights are random; the head is either random too or
 * built by hand so that its output ignores the encoder. A head other than "ctc" gets transducer
 * tensors, and "tdt" adds one joint output per duration after the token outputs.
 */
#include "tests/speech/models/parakeet/parakeet_fixture.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "ggml.h"
#include "tests/speech/kit/conformer_specs.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/subsampling_specs.h"
#include "tests/speech/kit/tensor_specs.h"

namespace parakeet_test {
namespace {

using speech_test::GgufFixture;
using speech_test::seeded_floats;

// Size left after three halvings. The causal form can end larger: 16 mels give 8, 4, 2 in the
// regular case and 9, 5, 3 in the causal one. Tensor shapes of the front depend on it, so it must
// round as the encoder does.
int32_t subsample(int32_t n, bool causal) {
  for (int i = 0; i < 3; ++i) n = causal ? n / 2 + 1 : (n - 1) / 2 + 1;
  return n;
}

using Builder = speech_test::TensorSpecBuilder;

void encoder_tensors(const TinyParakeet& m, Builder& b) {
  const int64_t c = m.channels, d = m.d, f = m.ff, k = m.kernel;
  const int64_t f3 = subsample(m.mels, m.style == "chunked_limited");
  speech_test::subsampling_front_specs(b, c, f3, d);
  for (int l = 0; l < m.layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      // Scales are drawn from 0.5 to 1.5, so none can vanish or flip the sign of its channel.
      b.positive(p + n + ".weight", {d}, 0.5f, 1.5f);
      b.random(p + n + ".bias", {d});
    }
    b.random(p + "ff1.linear1.weight", {d, f}, Builder::kMatrix);
    b.random(p + "ff2.linear1.weight", {d, f}, Builder::kMatrix);
    b.random(p + "ff1.linear2.weight", {f, d}, Builder::kMatrix);
    b.random(p + "ff2.linear2.weight", {f, d}, Builder::kMatrix);
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
      b.random(p + "attn." + n + ".weight", {d, d}, Builder::kMatrix);
    b.random(p + "attn.pos_bias_u", {d / m.heads, m.heads});
    b.random(p + "attn.pos_bias_v", {d / m.heads, m.heads});
    // The 2 * d outputs feed a gated linear unit, which halves them back to the d channels of the
    // depthwise convolution.
    b.random(p + "conv.pointwise1.weight", {1, d, 2 * d}, Builder::kConv);
    b.random(p + "conv.depthwise.weight", {k, 1, d}, Builder::kConv);
    b.random(p + "conv.pointwise2.weight", {1, d, d}, Builder::kConv);
    b.positive(p + "conv.bn.weight", {d}, 0.5f, 1.5f);
    b.random(p + "conv.bn.bias", {d});
    // Running statistics exist for batch norm alone; the scale and bias above keep their conv.bn
    // names under layer norm too.
    if (!m.layer_norm) {
      b.random(p + "conv.bn.running_mean", {d});
      b.positive(p + "conv.bn.running_var", {d}, 0.5f, 1.5f);
    }
    if (m.use_bias) {
      b.random(p + "ff1.linear1.bias", {f});
      b.random(p + "ff2.linear1.bias", {f});
      for (const char* n :
           {"ff1.linear2.bias", "ff2.linear2.bias", "attn.linear_q.bias", "attn.linear_k.bias",
            "attn.linear_v.bias", "attn.linear_out.bias", "conv.depthwise.bias", "conv.pointwise2.bias"})
        b.random(p + n, {d});
      b.random(p + "conv.pointwise1.bias", {2 * d});
    }
  }
  // The first matrix takes the d encoder values and one input per prompt, and the second returns
  // to width d, so the head keeps its shape. The inner 8 must equal the prompt.hidden key.
  if (m.prompts > 0) {
    b.random("prompt.mlp.0.weight", {d + m.prompts, 8}, Builder::kMatrix);
    b.random("prompt.mlp.0.bias", {8});
    b.random("prompt.mlp.2.weight", {8, d}, Builder::kMatrix);
    b.random("prompt.mlp.2.bias", {d});
  }
}

// Each LSTM layer copies its one-hot input into h (about tanh(1) at the token's place):
// input and output gates open, forget gate shut, cell input tanh(10 x).
void transducer_tensors(const TinyParakeet& m, Builder& b) {
  const int64_t P = m.pred_hidden, V = m.vocab, J = m.joint_hidden, D = m.d;
  const int64_t X = m.head == "tdt" ? static_cast<int64_t>(m.durations.size()) : 0;
  if (m.random_head) {
    b.random("pred.embed.weight", {P, V}, Builder::kMatrix);
    for (int l = 0; l < m.pred_layers; ++l) {
      b.random("pred.lstm." + std::to_string(l) + ".Wx", {P, 4 * P}, Builder::kMatrix);
      b.random("pred.lstm." + std::to_string(l) + ".Wh", {P, 4 * P}, Builder::kMatrix);
      b.random("pred.lstm." + std::to_string(l) + ".bias", {4 * P});
    }
    b.random("joint.enc.weight", {D, J}, Builder::kMatrix);
    b.random("joint.enc.bias", {J});
    b.random("joint.pred.weight", {P, J}, Builder::kMatrix);
    b.random("joint.pred.bias", {J});
    b.random("joint.out.weight", {J, V + X}, Builder::kMatrix);
    // Random logits would mostly pick the blank and say nothing; a lower blank makes the
    // decoder emit tokens that follow the audio.
    std::vector<float> bias = seeded_floats(static_cast<size_t>(V + X), m.seed + 1000);
    bias[V - 1] = -2.0f;
    b.values("joint.out.bias", {V + X}, bias);
    return;
  }
  std::vector<float> embed(P * V, 0.0f);
  // Token v becomes the one-hot vector v, which needs P to be at least V.
  for (int64_t v = 0; v < V; ++v) embed[v * P + v] = 1.0f;
  b.values("pred.embed.weight", {P, V}, embed);
  std::vector<float> wx(4 * P * P, 0.0f), bias(4 * P, 0.0f);
  // The four blocks of P rows are input gate, forget gate, cell input and output gate. With the
  // forget gate shut, h holds the latest token alone. A second layer gets 0.76 instead of 1, but
  // tanh(7.6) is still about 1, so stacking layers changes nothing.
  for (int64_t r = 0; r < P; ++r) {
    wx[(2 * P + r) * P + r] = 10.0f;
    bias[r] = 10.0f;
    bias[P + r] = -10.0f;
    bias[3 * P + r] = 10.0f;
  }
  for (int l = 0; l < m.pred_layers; ++l) {
    b.values("pred.lstm." + std::to_string(l) + ".Wx", {P, 4 * P}, wx);
    b.values("pred.lstm." + std::to_string(l) + ".Wh", {P, 4 * P}, std::vector<float>(4 * P * P, 0.0f));
    b.values("pred.lstm." + std::to_string(l) + ".bias", {4 * P}, bias);
  }
  // A zero encoder projection leaves the joint with h alone, so the audio can't alter the
  // decoding.
  b.values("joint.enc.weight", {D, J}, std::vector<float>(D * J, 0.0f));
  b.values("joint.enc.bias", {J}, std::vector<float>(J, 0.0f));
  std::vector<float> identity(P * J, 0.0f);
  for (int64_t j = 0; j < J; ++j) identity[j * P + j] = 1.0f;
  b.values("joint.pred.weight", {P, J}, identity);
  b.values("joint.pred.bias", {J}, std::vector<float>(J, 0.0f));
  std::vector<float> out((V + X) * J, 0.0f), out_b(V + X, 0.0f);
  auto set = [&](int64_t row, int64_t col) { out[row * J + col] = 10.0f; };
  // The chain 0, 1, 2 sets row 1 at column 0 and row 2 at column 1, so after token 0 output 1
  // scores about 10 * 0.76 = 7.6. A token can have one successor: a chain that repeats a token
  // with different successors would tie two rows.
  for (size_t i = 0; i + 1 < m.chain.size(); ++i) set(m.chain[i + 1], m.chain[i]);
  if (!m.chain.empty() && m.end_with_blank) set(kBlank, m.chain.back());
  // While h is zero the biases decide, and the chain's first token wins with 1 against 0. The same
  // bias wins after a last token that has no blank link, and the chain starts again.
  out_b[m.chain.empty() ? kBlank : m.chain.front()] = 1.0f;
  if (X > 0) {
    // Durations are picked the same way among the last X outputs: about 7.6 for duration_after[k]
    // once k is out, and a bias of 1 at the start. Both are indices into durations, so they must
    // stay below X.
    for (int64_t k = 0; k < V; ++k) set(V + m.duration_after[k], k);
    out_b[V + m.start_duration] = 1.0f;
  }
  b.values("joint.out.weight", {J, V + X}, out);
  b.values("joint.out.bias", {V + X}, out_b);
}

// With zero weights the designed head scores each frame alike, 5 for ctc_token and 0 for the rest;
// CTC merges the repeats, so one token comes out whatever the audio length.
void ctc_tensors(const TinyParakeet& m, Builder& b) {
  const int64_t N = m.vocab;
  if (m.random_head) {
    b.random("head.ctc.weight", {1, m.d, N}, Builder::kMatrix);
    b.random("head.ctc.bias", {N});
    return;
  }
  b.values("head.ctc.weight", {1, m.d, N}, std::vector<float>(m.d * N, 0.0f));
  std::vector<float> bias(N, 0.0f);
  bias[m.ctc_token] = 5.0f;
  b.values("head.ctc.bias", {N}, bias);
}

}  // namespace

void write_keys(const TinyParakeet& m, GgufFixture& g) {
  g.set_str("general.architecture", "parakeet");
  g.set_str("general.name", "tiny parakeet");
  speech_test::write_conformer_encoder_keys(g, "stt.parakeet.encoder.",
                                            {m.channels, m.d, m.ff, m.kernel, m.heads, m.layers});
  g.set_bool("stt.parakeet.encoder.use_bias", m.use_bias);
  g.set_bool("stt.parakeet.encoder.xscaling", m.xscaling);
  g.set_i32("stt.parakeet.encoder.att_context_left", m.att_left);
  g.set_i32("stt.parakeet.encoder.att_context_right", m.att_right);
  if (!m.context_choices.empty())
    g.set_i32_array("stt.parakeet.encoder.att_context_size_choices", m.context_choices);
  if (!m.chunk_left.empty()) g.set_i32_array("stt.parakeet.encoder.att_chunk_left_choices", m.chunk_left);
  if (!m.chunk_chunk.empty()) g.set_i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", m.chunk_chunk);
  if (!m.chunk_right.empty()) g.set_i32_array("stt.parakeet.encoder.att_chunk_right_choices", m.chunk_right);
  g.set_str("stt.parakeet.encoder.att_context_style", m.style);
  g.set_i32("stt.parakeet.encoder.conv_context_left", m.conv_left);
  g.set_i32("stt.parakeet.encoder.conv_context_right", m.conv_right);
  if (m.sampling_frames_first > 0)
    g.set_i32("stt.parakeet.encoder.streaming.sampling_frames_first", m.sampling_frames_first);
  g.set_str("stt.parakeet.encoder.conv_norm_type", m.layer_norm ? "layer_norm" : "batch_norm");
  g.set_str("stt.parakeet.head_kind", m.head);
  if (m.head != "ctc") {
    g.set_u32("stt.parakeet.predictor.hidden", m.pred_hidden);
    g.set_u32("stt.parakeet.predictor.n_layers", m.pred_layers);
    g.set_u32("stt.parakeet.predictor.vocab", m.vocab);
    g.set_u32("stt.parakeet.joint.hidden", m.joint_hidden);
    g.set_u32("stt.parakeet.joint.num_extra_outputs", m.head == "tdt" ? m.durations.size() : 0);
    g.set_str("stt.parakeet.joint.activation", "relu");
    if (m.head == "tdt") g.set_i32_array("stt.parakeet.tdt.durations", m.durations);
    if (m.max_symbols >= 0) g.set_u32("stt.parakeet.tdt.max_symbols", m.max_symbols);
  }
  speech_test::write_mel_frontend_keys(g, m.mels, m.normalize);
  if (m.prompts > 0) {
    g.set_u32("stt.parakeet.prompt.num_prompts", m.prompts);
    g.set_u32("stt.parakeet.prompt.hidden", 8);
    g.set_str("stt.parakeet.prompt.field", "target_lang");
    g.set_str("stt.parakeet.prompt.activation", "relu");
    g.set_str_array("stt.parakeet.prompt.dictionary.locales", m.prompt_locales);
    g.set_i32_array("stt.parakeet.prompt.dictionary.indices", m.prompt_indices);
    if (m.prompt_auto_id >= 0) g.set_u32("stt.parakeet.prompt.auto_id", m.prompt_auto_id);
    g.set_str_array("general.languages", m.prompt_locales);
  }
  g.set_str("tokenizer.ggml.model", "unigram");
  g.set_str_array("tokenizer.ggml.tokens", vocabulary());
  // The tokenizer has kVocab pieces even if m.vocab differs. The locale tag keeps type 1 like
  // plain pieces, so its type can't tell it from text.
  std::vector<int32_t> types(kVocab, 1);
  types[kUnk] = 3;
  types[kBlank] = 3;
  g.set_i32_array("tokenizer.ggml.token_type", types);
  g.set_i32("tokenizer.ggml.unknown_token_id", kUnk);
}

// The order must follow Piece, since ids are positions in this list. U+2581 at the front of a
// piece marks the start of a word.
std::vector<std::string> vocabulary() {
  // The cat literal is split because c and a are hex digits and would be read as part of the \x81
  // escape.
  return {"\xE2\x96\x81the",
          "re",
          "\xE2\x96\x81"
          "cat",
          "<en-US>",
          "\xE2\x96\x81sat",
          "s",
          "<unk>",
          "\xE2\x96\x81on",
          "<blank>"};
}

std::vector<TensorSpec> tensors(const TinyParakeet& m) {
  Builder b(m.matrix_type, m.seed);
  encoder_tensors(m, b);
  if (m.head == "ctc") {
    ctc_tensors(m, b);
  } else {
    transducer_tensors(m, b);
  }
  return b.take();
}

// The standard fixes the generator but not normal_distribution, so equal seeds give equal samples
// within one standard library.
std::vector<float> test_audio(double seconds, uint32_t seed) {
  const size_t n = static_cast<size_t>(seconds * 16000.0);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // f climbs from 220 towards 660 and restarts each second. At a whole second t the phase jumps
    // by 440 * t cycles, a whole number, so the sine has no click there.
    const double f = 220.0 + 440.0 * std::fmod(t, 1.0);
    out[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * f * t)) + noise(rng);
  }
  return out;
}

}  // namespace parakeet_test
