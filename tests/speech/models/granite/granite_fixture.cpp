/*
 * Turns a TinyGranite description into the two halves of a GGUF model file: metadata keys from
 * write_keys and tensor specs from tensors. Both read the same sizes from the description, so a
 * size that changes in one must change in the other or the loader meets shapes that disagree with
 * the keys. The tensor side is split into encoder, projector and decoder functions, which add
 * their specs to one shared builder. The vocabulary, the decoder's embedding and its output head
 * all rely on the token ids of the Piece enum.
 */
#include "tests/speech/models/granite/granite_fixture.h"

#include <cmath>
#include <random>

#include "ggml.h"
#include "speech/core/unicode.h"
#include "tests/speech/kit/causal_lm_keys.h"
#include "tests/speech/kit/causal_lm_specs.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace granite_test {
namespace {

using speech_test::GgufFixture;

using Builder = speech_test::TensorSpecBuilder;

// The scale is drawn from 0.5 to 1.5, so no channel is wiped out or flipped, while the bias may
// take either sign.
void norm(Builder& b, const std::string& name, int64_t width) {
  b.positive(name + ".weight", {width}, 0.5f, 1.5f);
  b.random(name + ".bias", {width}, Builder::kPlain, 0.2f);
}

// Shapes follow ggml's order with the fastest dimension first, so {in, out} is a matrix of `out`
// rows, each `in` wide.
void linear(Builder& b, const std::string& name, int64_t in, int64_t out) {
  b.random(name + ".weight", {in, out}, Builder::kMatrix, 0.5f);
  b.random(name + ".bias", {out}, Builder::kPlain, 0.2f);
}

void encoder_tensors(const TinyGranite& m, Builder& b) {
  // With the defaults E = 8, I = 16, O = 5 and F = 16, then D = 4 and X = 16.
  const int64_t E = m.enc_hidden, I = 2 * m.mels, O = m.ctc_classes, F = E * m.ff_mult;
  const int64_t D = E / m.enc_heads, X = E * m.conv_expansion;
  linear(b, "enc.input_linear", I, E);
  // These two project from hidden width to the CTC classes and back again, so class scores can be
  // fed into later layers.
  linear(b, "enc.ctc_proj", E, O);
  linear(b, "enc.ctc_bypass", O, E);
  for (int l = 0; l < m.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    norm(b, p + "norm_ff1", E);
    linear(b, p + "ff1.up", E, F);
    linear(b, p + "ff1.down", F, E);
    norm(b, p + "norm_attn", E);
    b.random(p + "attn.q.weight", {E, E}, Builder::kMatrix, 0.5f);
    // Keys and values share one matrix, hence the output of 2 * E.
    b.random(p + "attn.kv.weight", {E, 2 * E}, Builder::kMatrix, 0.5f);
    linear(b, p + "attn.out", E, E);
    // One row for each relative distance from -max_pos_emb to max_pos_emb: 9 rows for the default
    // 4, each as wide as one head.
    b.random(p + "attn.rel_pos_emb.weight", {D, 2 * m.max_pos_emb + 1}, Builder::kMatrix, 0.5f);
    norm(b, p + "norm_conv", E);
    // Twice X channels come out because gating folds them into the X channels the depthwise kernel
    // expects.
    b.random(p + "conv.pointwise1.weight", {1, E, 2 * X}, Builder::kConv, 0.5f);
    b.random(p + "conv.pointwise1.bias", {2 * X}, Builder::kPlain, 0.2f);
    b.random(p + "conv.depthwise.weight", {m.conv_kernel, 1, X}, Builder::kConv, 0.5f);
    b.positive(p + "conv.bn.weight", {X}, 0.5f, 1.5f);
    b.random(p + "conv.bn.bias", {X}, Builder::kPlain, 0.2f);
    b.random(p + "conv.bn.running_mean", {X}, Builder::kPlain, 0.2f);
    // A variance has to stay above zero, since batch normalisation divides by its square root.
    b.positive(p + "conv.bn.running_var", {X}, 0.5f, 2.0f);
    b.random(p + "conv.pointwise2.weight", {1, X, E}, Builder::kConv, 0.5f);
    b.random(p + "conv.pointwise2.bias", {E}, Builder::kPlain, 0.2f);
    norm(b, p + "norm_ff2", E);
    linear(b, p + "ff2.up", E, F);
    linear(b, p + "ff2.down", F, E);
    norm(b, p + "norm_post", E);
  }
}

void projector_tensors(const TinyGranite& m, Builder& b) {
  const int64_t Q = m.proj_hidden, Qi = m.proj_intermediate, T = m.hidden;
  // The projector reads the final encoder output joined with each captured layer: 8 * (1 + 1) = 16
  // with the single default capture. write_keys computes the same width for encoder_hidden_size.
  const int64_t Ep = static_cast<int64_t>(m.enc_hidden) * (1 + static_cast<int64_t>(m.cat_layers.size()));
  // Three learned queries, so each window gives three audio rows. This matches window / downsample
  // at the defaults, 6 / 2; the 3 is fixed here and doesn't follow those fields.
  b.random("proj.query", {Q, 3, 1}, Builder::kMatrix);
  linear(b, "proj.linear", Q, T);
  norm(b, "proj.qformer.final_norm", Q);
  for (int l = 0; l < m.proj_layers; ++l) {
    const std::string p = "proj.qformer.blocks." + std::to_string(l) + ".";
    for (const char* n : {"q", "k", "v", "out"}) linear(b, p + "self_attn." + n, Q, Q);
    norm(b, p + "norm_self_attn", Q);
    linear(b, p + "cross_attn.q", Q, Q);
    // Keys and values come from the encoder's width Ep, while the query and the output stay at the
    // projector's width Q.
    linear(b, p + "cross_attn.k", Ep, Q);
    linear(b, p + "cross_attn.v", Ep, Q);
    linear(b, p + "cross_attn.out", Q, Q);
    norm(b, p + "norm_cross_attn", Q);
    linear(b, p + "ffn.up", Q, Qi);
    linear(b, p + "ffn.down", Qi, Q);
    norm(b, p + "norm_ffn", Q);
  }
}

// In the designed decoder every layer's output projections are zero, so the hidden state
// stays the scaled one-hot embedding of the current token and the head maps it to its
// successor.
void decoder_tensors(const TinyGranite& m, Builder& b) {
  const int64_t H = m.hidden, V = kVocab, I = m.intermediate;
  // The attention width is heads times head_dim, which need not equal H. With 4 heads and 2
  // key/value heads of 8, queries take 32 and keys and values 16.
  const int64_t qw = static_cast<int64_t>(m.dec_heads) * m.head_dim;
  const int64_t kvw = static_cast<int64_t>(m.kv_heads) * m.head_dim;
  const bool designed = !m.random_decoder;
  std::vector<float> head;
  if (designed) {
    std::vector<float> embed(static_cast<size_t>(H * V), 0.0f);
    // Token v gets a single 1 in column v % H, so ids that differ by a multiple of H share an
    // embedding: with H = 32, tokens 7 and 39 look the same to the head.
    for (int64_t v = 0; v < V; ++v) embed[static_cast<size_t>(v * H + v % H)] = 1.0f;
    b.values("dec.token_embd.weight", {H, V}, embed, Builder::kMatrix);
    head.assign(static_cast<size_t>(H * V), 0.0f);
    std::vector<bool> has_next(static_cast<size_t>(H), false);
    // Row `to`, column from % H gets the weight. For kEor (6) to kHello (7) with H = 32 that is
    // head[7 * 32 + 6], so a hidden state with its 1 in column 6 scores kHello highest. Two chain
    // entries whose `from` ids share a column would score both successors alike.
    for (const auto& [from, to] : m.chain) {
      head[static_cast<size_t>(to * H + from % H)] = 10.0f;
      has_next[static_cast<size_t>(from % H)] = true;
    }
    // Columns without a successor point to end of text, so decoding stops instead of running on
    // over a row of equal zeros.
    for (int64_t r = 0; r < H; ++r)
      if (!has_next[static_cast<size_t>(r)]) head[static_cast<size_t>(kEot * H + r)] = 10.0f;
  } else {
    b.random("dec.token_embd.weight", {H, V}, Builder::kMatrix);
  }
  speech_test::causal_lm_layer_specs(b, {m.dec_layers, H, qw, kvw, I}, designed);
  // A tied model gets no output tensor and uses the embedding as its head. The chain lives only in
  // `head`, so it takes effect only when `tied` is false.
  if (!m.tied) {
    if (designed)
      b.values("dec.output.weight", {H, V}, head, Builder::kMatrix);
    else
      b.random("dec.output.weight", {H, V}, Builder::kMatrix);
  }
}

}  // namespace

std::vector<std::string> vocabulary(bool role_pieces) {
  // The order must match the Piece enum, since a piece's index is its id. U+0120 is how GPT-2's
  // byte-level alphabet writes a space. Without role pieces, placeholders keep the two slots, so
  // the later ids don't move.
  std::vector<std::string> v = {"<unk>",
                                "<s>",
                                "<|end_of_text|>",
                                "<|pad|>",
                                "<|audio|>",
                                role_pieces ? "<|start_of_role|>" : "<|unused_0|>",
                                role_pieces ? "<|end_of_role|>" : "<|unused_1|>",
                                "\u0120hello",
                                "\u0120world",
                                "\u0120bonjour",
                                "\u0120[T:45]",
                                "[Speaker\u0120"
                                "1]:"};
  // Byte pieces start at index 12, equal to kWords, so byte_id('a') is 12 + 97 = 109.
  for (int b = 0; b < 256; ++b)
    v.push_back(transcribe::unicode::byte_to_mapped_char(static_cast<uint8_t>(b)));
  return v;
}

void write_keys(const TinyGranite& m, GgufFixture& g) {
  g.set_str("general.architecture", "granite_speech");
  g.set_str("general.name", "tiny granite");
  g.set_str_array("general.languages", {"en", "fr", "de"});
  // An empty variant leaves the key out altogether, which lets a test load a file without it.
  if (!m.variant.empty()) g.set_str("stt.variant", m.variant);
  g.set_u32("stt.granite.encoder.n_layers", m.enc_layers);
  g.set_u32("stt.granite.encoder.hidden", m.enc_hidden);
  g.set_u32("stt.granite.encoder.n_heads", m.enc_heads);
  // Whole-number division: enc_hidden has to be a multiple of enc_heads, or this disagrees with
  // the widths of the attention tensors.
  g.set_u32("stt.granite.encoder.head_dim", m.enc_hidden / m.enc_heads);
  g.set_u32("stt.granite.encoder.input_dim", 2 * m.mels);
  g.set_u32("stt.granite.encoder.output_dim", m.ctc_classes);
  g.set_u32("stt.granite.encoder.feedforward_mult", m.ff_mult);
  g.set_u32("stt.granite.encoder.conv_kernel_size", m.conv_kernel);
  g.set_u32("stt.granite.encoder.conv_expansion", m.conv_expansion);
  g.set_u32("stt.granite.encoder.max_pos_emb", m.max_pos_emb);
  g.set_u32("stt.granite.encoder.context_size", m.context_size);
  // No captured layers means no key, not an empty array.
  if (!m.cat_layers.empty()) g.set_i32_array("stt.granite.encoder.cat_hidden_layers", m.cat_layers);
  g.set_u32("stt.granite.projector.n_layers", m.proj_layers);
  g.set_u32("stt.granite.projector.hidden", m.proj_hidden);
  g.set_u32("stt.granite.projector.intermediate", m.proj_intermediate);
  g.set_u32("stt.granite.projector.n_heads", m.proj_heads);
  g.set_u32("stt.granite.projector.encoder_hidden_size",
            m.enc_hidden * (1 + static_cast<uint32_t>(m.cat_layers.size())));
  g.set_u32("stt.granite.projector.cross_attn_frequency", 1);
  g.set_str("stt.granite.projector.hidden_act", "gelu");
  g.set_f32("stt.granite.projector.layer_norm_eps", 1e-12f);
  g.set_u32("stt.granite.projector.max_pos_emb", 2048);
  g.set_str("stt.granite.projector.position_embedding_type", "absolute");
  // The tied flag is written only when true; otherwise the key is absent, not false.
  speech_test::set_causal_lm_keys(
      g, "stt.granite.decoder.", speech_test::decoder_sizes(m, kVocab),
      {.rms_norm_eps = 1e-5f, .tied = m.tied ? std::optional<bool>(true) : std::nullopt});
  g.set_f32("stt.granite.decoder.embedding_multiplier", m.embedding_multiplier);
  g.set_f32("stt.granite.decoder.logits_scaling", m.logits_scaling);
  g.set_f32("stt.granite.decoder.attention_multiplier", m.attention_multiplier);
  g.set_f32("stt.granite.decoder.residual_multiplier", m.residual_multiplier);
  g.set_u32("stt.granite.audio_token_id", kAudio);
  g.set_u32("stt.granite.downsample_rate", m.downsample);
  g.set_u32("stt.granite.window_size", m.window);
  speech_test::set_mel_frontend_keys(g, {.mels = m.mels, .normalize = "per_utterance"});
  speech_test::set_bpe_tokenizer_keys(g, "gpt2", vocabulary(m.role_pieces), kUnk, kEor, "l o");
  speech_test::set_special_token_ids(g, kBos, kEot, kUnk);
  // The template spells out the role pieces, so it is only written when the vocabulary holds them.
  if (m.role_pieces)
    g.set_str("tokenizer.chat_template",
              "{%- for message in messages %}<|start_of_role|>{{ message['role'] }}<|end_of_role|>"
              "{{ message['content'] }}<|end_of_text|>\n{%- endfor %}");
}

// Lists the specs in the order encoder, projector, decoder, all for the same `m`.
std::vector<TensorSpec> tensors(const TinyGranite& m) {
  return speech_test::specs_of_parts(m, encoder_tensors, projector_tensors, decoder_tensors);
}

}  // namespace granite_test
