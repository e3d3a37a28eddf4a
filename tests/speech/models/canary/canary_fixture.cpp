/*
 * Turns a TinyCanary description into the GGUF keys and tensor specs of a small model. write_keys
 * and tensors read the same description and must agree on every size, since the keys announce the
 * shapes that the tensors have. The designed decoder works as a lookup table: a one-hot embedding
 * marks the current token, the layers add nothing to it, and the output head scores the successor
 * highest.
 */
#include "tests/speech/models/canary/canary_fixture.h"

#include "ggml.h"
#include "tests/speech/kit/conformer_specs.h"
#include "tests/speech/kit/decoder_specs.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace canary_test {
namespace {

using speech_test::GgufFixture;

using Builder = speech_test::TensorSpecBuilder;

void encoder_tensors(const TinyCanary& m, Builder& b) {
  // This size list is repeated in write_keys and has to stay in the same order there.
  speech_test::conformer_encoder_specs(b, {m.channels, m.d, m.ff, m.kernel, m.heads, m.enc_layers});
  if (m.projection) {
    b.random("enc.proj.weight", {m.d, m.dec_d}, Builder::kMatrix);
    b.random("enc.proj.bias", {m.dec_d});
  }
}

// In the designed decoder every layer's output projections are zero, so the hidden state
// stays the normed one-hot embedding of the current token and the head maps it to its
// successor.
void decoder_tensors(const TinyCanary& m, Builder& b) {
  const int64_t D = m.dec_d, F = m.dec_ff, V = kVocab, P = m.max_position;
  const bool designed = !m.random_decoder;
  std::vector<float> embed;
  if (designed) {
    embed.assign(static_cast<size_t>(D * V), 0.0f);
    // Row v has its single 1 in column v % D. With D = 32, token 10 sets index 10 * 32 + 10 = 330.
    // If D were smaller than V, two tokens would share a column and could not be told apart.
    for (int64_t v = 0; v < V; ++v) embed[static_cast<size_t>(v * D + v % D)] = 1.0f;
  }
  speech_test::decoder_embedding_specs(b, D, V, P, embed);
  for (int l = 0; l < m.dec_layers; ++l) {
    const std::string p = "dec.layer." + std::to_string(l) + ".";
    for (const char* n : {"norm1", "norm2", "norm3"}) speech_test::norm_specs(b, p + n, D, false);
    for (const char* part : {"self_attn.", "cross_attn."})
      speech_test::attention_specs(b, p + part, D, "o", designed);
    // The first projection may stay random, because the zero ffn.down after it cancels whatever it
    // produces.
    speech_test::linear_specs(b, p + "ffn.up", D, F, false);
    speech_test::linear_specs(b, p + "ffn.down", F, D, designed);
  }
  speech_test::norm_specs(b, "dec.norm", D, designed);
  if (designed) {
    std::vector<float> head(static_cast<size_t>(D * V), 0.0f);
    std::vector<bool> has_next(static_cast<size_t>(V), false);
    for (const auto& [from, to] : m.chain) {
      // Row `to` reads the column that marks `from`: for kThe (10) to kCat (11) that is index 11 *
      // 32 + 10 = 362. Listing a `from` twice with different targets would give both the same
      // score.
      head[static_cast<size_t>(to * D + from % D)] = 10.0f;
      has_next[static_cast<size_t>(from)] = true;
    }
    // Tokens without a successor lead to the end of text, so a designed decode stops when it
    // leaves the chain.
    for (int64_t v = 0; v < V; ++v)
      if (!has_next[static_cast<size_t>(v)]) head[static_cast<size_t>(kEos * D + v % D)] = 10.0f;
    b.values("dec.head.weight", {D, V}, head);
    b.constant("dec.head.bias", {V}, 0.0f);
  } else {
    speech_test::linear_specs(b, "dec.head", D, V, false);
  }
}

}  // namespace

void write_keys(const TinyCanary& m, GgufFixture& g) {
  g.set_str("general.architecture", "canary");
  g.set_str("general.name", "tiny canary");
  speech_test::write_conformer_encoder_keys(
      g, "stt.canary.encoder.", {m.channels, m.d, m.ff, m.kernel, m.heads, m.enc_layers}, m.pos_emb_max_len);
  g.set_bool("stt.canary.encoder.use_bias", true);
  g.set_u32("stt.canary.decoder.n_layers", m.dec_layers);
  g.set_u32("stt.canary.decoder.d_model", m.dec_d);
  g.set_u32("stt.canary.decoder.n_heads", m.dec_heads);
  g.set_u32("stt.canary.decoder.d_ff", m.dec_ff);
  g.set_u32("stt.canary.decoder.max_position", m.max_position);
  g.set_u32("stt.canary.decoder.vocab_size", kVocab);
  g.set_str("stt.canary.decoder.activation", m.activation);
  // Must match whether encoder_tensors writes enc.proj, so both follow m.projection.
  g.set_bool("stt.canary.decoder.encoder_decoder_proj", m.projection);
  g.set_str("stt.canary.tokenizer.prompt_format", m.prompt_format);
  g.set_bool("stt.canary.tokenizer.single_sp", m.single_sp);
  g.set_u32("stt.canary.special.startoftranscript_id", kSot);
  g.set_u32("stt.canary.special.endoftext_id", kEos);
  g.set_u32("stt.canary.special.pad_id", kPad);
  g.set_u32("stt.canary.special.startofcontext_id", kStartOfContext);
  g.set_u32("stt.canary.special.pnc_id", kPnc);
  g.set_u32("stt.canary.special.nopnc_id", kNoPnc);
  g.set_u32("stt.canary.special.noitn_id", kNoItn);
  g.set_u32("stt.canary.special.notimestamp_id", kNoTimestamp);
  g.set_u32("stt.canary.special.nodiarize_id", kNoDiarize);
  g.set_u32("stt.canary.special.transcribe_id", kTranscribe);
  g.set_u32("stt.canary.special.translate_id", kTranslate);
  // The two code lists and the lang.*_id keys after them describe the same languages and are
  // edited together.
  g.set_str_array("stt.canary.tokenizer.lang_codes", {"en", "de"});
  g.set_str_array("general.languages", {"en", "de"});
  g.set_u32("stt.canary.special.lang.en_id", kEn);
  g.set_u32("stt.canary.special.lang.de_id", kDe);
  speech_test::write_mel_frontend_keys(g);
  // The listed ids are the pieces that begin with the word marker U+2581; the control tokens are
  // left out.
  speech_test::set_unigram_tokenizer_keys(g, vocabulary(), kUnk, kEos, {kThe, kCat, kSat, kSpace, kKatze});
}

// The position of each string is its token id, so the order must match the Piece enum, all 20
// entries. The literal for "cat" is split in two because c and a are hex digits and would
// otherwise be read as part of the \x81 escape.
std::vector<std::string> vocabulary() {
  return {"<unk>",
          "<|endoftext|>",
          "<|startoftranscript|>",
          "<pad>",
          "<|en|>",
          "<|de|>",
          "<|transcribe|>",
          "<|translate|>",
          "<|pnc|>",
          "<|nopnc|>",
          "\xE2\x96\x81the",
          "\xE2\x96\x81"
          "cat",
          "\xE2\x96\x81sat",
          "<|startofcontext|>",
          "<|emo:undefined|>",
          "<|noitn|>",
          "<|notimestamp|>",
          "<|nodiarize|>",
          "\xE2\x96\x81",
          "\xE2\x96\x81katze"};
}

std::vector<TensorSpec> tensors(const TinyCanary& m) {
  return speech_test::specs_of_parts(m, encoder_tensors, decoder_tensors);
}

}  // namespace canary_test
