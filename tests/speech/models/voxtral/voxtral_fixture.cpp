/*
 * Builds the two halves of a tiny GGUF model, its metadata keys and its tensor specs, from one
 * `TinyVoxtral`, so that declared sizes and tensor shapes agree. Encoder and projector weights are
 * random. The decoder is random too, or acts as a lookup table: the one-hot embedding of a token
 * selects a column of the output head, and that column marks the next token. The order of the
 * vocabulary fixes the ids that the head and the keys refer to.
 */
#include "tests/speech/models/voxtral/voxtral_fixture.h"

#include <cmath>
#include <random>

#include "ggml.h"
#include "speech/core/unicode.h"
#include "tests/speech/kit/causal_lm_keys.h"
#include "tests/speech/kit/causal_lm_specs.h"
#include "tests/speech/kit/encoder_block_specs.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace voxtral_test {
namespace {

using speech_test::GgufFixture;

using Builder = speech_test::TensorSpecBuilder;

void encoder_tensors(const TinyVoxtral& m, Builder& b) {
  const int64_t d = m.d, f = m.ff;
  b.random("enc.conv.0.weight", {3, m.mels, d}, Builder::kConv, 0.5f);
  b.random("enc.conv.0.bias", {d});
  b.random("enc.conv.1.weight", {3, d, d}, Builder::kConv, 0.5f);
  b.random("enc.conv.1.bias", {d});
  b.random("enc.pos_emb.weight", {d, m.source_positions});
  b.positive("enc.ln_post.weight", {d}, 0.5f, 1.5f);
  b.random("enc.ln_post.bias", {d});
  speech_test::encoder_block_specs(
      b, "enc.blocks.",
      {.layers = m.enc_layers, .width = d, .ffn = f, .key_bias = false, .matrix_scale = 0.5f});
  // The input width is that of `downsample` encoder frames joined: by default the 10 frames of
  // width 8 become 5 rows of width 16.
  b.random("proj.linear_1.weight", {d * m.downsample, m.hidden}, Builder::kMatrix, 0.5f);
  b.random("proj.linear_2.weight", {m.hidden, m.hidden}, Builder::kMatrix, 0.5f);
}

// In the designed decoder every layer's output projections are zero, so the hidden state
// stays the one-hot embedding of the current token and the head maps it to its successor.
void decoder_tensors(const TinyVoxtral& m, Builder& b) {
  const int64_t H = m.hidden, V = kVocab, I = m.intermediate;
  const int64_t qw = static_cast<int64_t>(m.dec_heads) * m.head_dim;
  const int64_t kvw = static_cast<int64_t>(m.kv_heads) * m.head_dim;
  const bool designed = !m.random_decoder;
  if (designed) {
    std::vector<float> embed(static_cast<size_t>(H * V), 0.0f);
    // Row v is one-hot at v % H. With 269 tokens and H = 32, token 32 shares its column with token
    // 0, so only ids below H are told apart.
    for (int64_t v = 0; v < V; ++v) embed[static_cast<size_t>(v * H + v % H)] = 1.0f;
    b.values("dec.token_embd.weight", {H, V}, embed, Builder::kMatrix);
    std::vector<float> head(static_cast<size_t>(H * V), 0.0f);
    std::vector<bool> has_next(static_cast<size_t>(H), false);
    for (const auto& [from, to] : m.chain) {
      // A row of the head scores one token, so `to` is the row and `from` the column: 6 -> 8 sets
      // index 8 * 32 + 6 = 262. A `from` listed twice with different targets would leave two rows
      // tied.
      head[static_cast<size_t>(to * H + from % H)] = 10.0f;
      has_next[static_cast<size_t>(from % H)] = true;
    }
    // A column left at zero would score all tokens alike; pointing it at eos gives greedy decoding
    // a definite end.
    for (int64_t r = 0; r < H; ++r)
      if (!has_next[static_cast<size_t>(r)]) head[static_cast<size_t>(kEos * H + r)] = 10.0f;
    b.values("dec.output.weight", {H, V}, head, Builder::kMatrix);
  } else {
    b.random("dec.token_embd.weight", {H, V}, Builder::kMatrix);
    b.random("dec.output.weight", {H, V}, Builder::kMatrix);
  }
  speech_test::causal_lm_layer_specs(b, {m.dec_layers, H, qw, kvw, I}, designed);
}

}  // namespace

std::vector<std::string> vocabulary() {
  // The index of a piece is its token id, so this list must keep the order of `Piece`. Byte b then
  // gets id 13 + b: 'a' (97) is 110.
  std::vector<std::string> v = {"<unk>",         "<s>",          "</s>",      "[INST]",    "[/INST]",
                                "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]",   "\u0120the", "\u0120cat",
                                "\u0120sat",     "\u0120le",     "\u0120chat"};
  for (int b = 0; b < 256; ++b)
    v.push_back(transcribe::unicode::byte_to_mapped_char(static_cast<uint8_t>(b)));
  return v;
}

void write_keys(const TinyVoxtral& m, GgufFixture& g) {
  g.set_str("general.architecture", "voxtral");
  g.set_str("general.name", "tiny voxtral");
  g.set_str_array("general.languages", {"en", "fr", "de"});
  g.set_u32("stt.voxtral.encoder.n_layers", m.enc_layers);
  g.set_u32("stt.voxtral.encoder.d_model", m.d);
  g.set_u32("stt.voxtral.encoder.n_heads", m.heads);
  g.set_u32("stt.voxtral.encoder.head_dim", m.d / m.heads);
  g.set_u32("stt.voxtral.encoder.ffn_dim", m.ff);
  g.set_u32("stt.voxtral.encoder.num_mel_bins", m.mels);
  g.set_u32("stt.voxtral.encoder.max_source_positions", m.source_positions);
  g.set_str("stt.voxtral.encoder.activation", "gelu");
  g.set_u32("stt.voxtral.projector.downsample_factor", m.downsample);
  g.set_u32("stt.voxtral.projector.input_dim", m.d * m.downsample);
  g.set_str("stt.voxtral.projector.hidden_act", "gelu");
  speech_test::set_causal_lm_keys(g, "stt.voxtral.decoder.", speech_test::decoder_sizes(m, kVocab),
                                  {.rms_norm_eps = 1e-5f, .tied = false});
  g.set_u32("stt.voxtral.audio_token_id", kAudio);
  speech_test::set_mel_frontend_keys(g, {.mels = m.mels, .normalize = "per_feature"});
  g.set_u32("stt.frontend.n_samples", m.chunk_samples);
  // 1600 samples at 80 per frame give 20 frames; the division rounds down, so a chunk length
  // should be a multiple of 80.
  g.set_u32("stt.frontend.nb_max_frames", m.chunk_samples / 80);
  speech_test::set_bpe_tokenizer_keys(g, "gpt2", vocabulary(), kUnk, kAudio, "l a");
  speech_test::set_special_token_ids(g, kBos, kEos, kUnk);
}

std::vector<TensorSpec> tensors(const TinyVoxtral& m) {
  return speech_test::specs_of_parts(m, encoder_tensors, decoder_tensors);
}

}  // namespace voxtral_test
