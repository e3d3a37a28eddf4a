#include "tests/speech/models/cohere/cohere_fixture.h"

#include "ggml.h"
#include "tests/speech/kit/conformer_specs.h"
#include "tests/speech/kit/decoder_specs.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace cohere_test {
namespace {

using speech_test::GgufFixture;

using Builder = speech_test::TensorSpecBuilder;

void encoder_tensors(const TinyCohere& m, Builder& b) {
  speech_test::conformer_encoder_specs(b, {m.channels, m.d, m.ff, m.kernel, m.heads, m.enc_layers});
  b.random("enc_dec_proj.weight", {m.d, m.dec_d}, Builder::kMatrix);
  b.random("enc_dec_proj.bias", {m.dec_d});
}

// The designed decoder: token v embeds as e_v + e_(V+v); every attention's output
// projection is zero; layer 0's feed-forward turns hidden unit v on for token v and writes
// it into dimension V + next(v), which the tied head reads as the logit of next(v).
void decoder_tensors(const TinyCohere& m, Builder& b) {
  const int64_t D = m.dec_d, I = m.dec_inner, V = kVocab, P = m.max_seq_len;
  const bool designed = !m.random_decoder;
  std::vector<float> embed;
  if (designed) {
    embed.assign(static_cast<size_t>(D * V), 0.0f);
    for (int64_t v = 0; v < V; ++v) {
      embed[static_cast<size_t>(v * D + v)] = 1.0f;
      embed[static_cast<size_t>(v * D + V + v)] = 1.0f;
    }
  }
  speech_test::decoder_embedding_specs(b, D, V, P, embed);
  std::vector<int32_t> next(static_cast<size_t>(V), kEos);
  for (const auto& [from, to] : m.chain) next[static_cast<size_t>(from)] = to;
  for (int l = 0; l < m.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    for (const char* n : {"norm_self", "norm_cross", "norm_ff"})
      speech_test::norm_specs(b, p + n, D, designed);
    for (const char* part : {"self_attn.", "cross_attn."})
      speech_test::attention_specs(b, p + part, D, "out", designed);
    if (!designed) {
      speech_test::linear_specs(b, p + "ff.dense_in", D, I, false);
      speech_test::linear_specs(b, p + "ff.dense_out", I, D, false);
      continue;
    }
    std::vector<float> up(static_cast<size_t>(D * I), 0.0f), down(static_cast<size_t>(I * D), 0.0f);
    if (l == 0) {
      for (int64_t v = 0; v < V && v < I; ++v) {
        up[static_cast<size_t>(v * D + v)] = 10.0f;
        down[static_cast<size_t>((V + next[static_cast<size_t>(v)]) * I + v)] = 10.0f;
      }
    }
    b.values(p + "ff.dense_in.weight", {D, I}, up);
    b.constant(p + "ff.dense_in.bias", {I}, 0.0f);
    b.values(p + "ff.dense_out.weight", {I, D}, down);
    b.constant(p + "ff.dense_out.bias", {D}, 0.0f);
  }
  speech_test::norm_specs(b, "dec.final_norm", D, designed);
  if (designed)
    b.constant("head.bias", {V}, 0.0f);
  else
    b.random("head.bias", {V});
}

}  // namespace

void write_keys(const TinyCohere& m, GgufFixture& g) {
  g.set_str("general.architecture", "cohere_asr");
  g.set_str("general.name", "tiny cohere");
  speech_test::write_conformer_encoder_keys(
      g, "stt.cohere.encoder.", {m.channels, m.d, m.ff, m.kernel, m.heads, m.enc_layers}, m.pos_emb_max_len);
  g.set_bool("stt.cohere.encoder.use_bias", true);
  g.set_u32("stt.cohere.decoder.n_layers", m.dec_layers);
  g.set_u32("stt.cohere.decoder.hidden_size", m.dec_d);
  g.set_u32("stt.cohere.decoder.n_heads", m.dec_heads);
  g.set_u32("stt.cohere.decoder.inner_size", m.dec_inner);
  g.set_u32("stt.cohere.decoder.max_seq_len", m.max_seq_len);
  g.set_str("stt.cohere.decoder.activation", m.activation);
  g.set_u32("stt.cohere.decoder_start_token_id", kSot);
  g.set_bool("stt.cohere.head.log_softmax", m.log_softmax);
  g.set_bool("stt.cohere.head.tied_weights", true);
  g.set_str_array("general.languages", {"en", "de"});
  speech_test::write_mel_frontend_keys(g);
  speech_test::set_unigram_tokenizer_keys(g, vocabulary(), kUnk, kEos, {kSpace, kThe, kCat, kSat});
}

std::vector<std::string> vocabulary() {
  return {"<unk>",
          "<|endoftext|>",
          "\xE2\x96\x81",
          "<|startofcontext|>",
          "<|startoftranscript|>",
          "<|emo:undefined|>",
          "<|en|>",
          "<|de|>",
          "<|pnc|>",
          "<|noitn|>",
          "<|notimestamp|>",
          "<|nodiarize|>",
          "\xE2\x96\x81the",
          "\xE2\x96\x81"
          "cat",
          "\xE2\x96\x81sat",
          "<|nopnc|>"};
}

std::vector<TensorSpec> tensors(const TinyCohere& m) {
  return speech_test::specs_of_parts(m, encoder_tensors, decoder_tensors);
}

}  // namespace cohere_test
