/*
 * Turns a `TinyQwenAsr` description into the two halves of a GGUF file: its keys and its list of
 * tensor specs. `write_keys` and `tensors` work from the same description, so sizes stated in the
 * keys match the shapes of the tensors; a new size has to go into both. Token ids are written as
 * `Piece` values while the loader finds some pieces by text, which ties the order of
 * `vocabulary()` to that enum. The encoder is random, and the decoder is random or built to follow
 * `chain`.
 */
#include "tests/speech/models/qwen3_asr/qwen3_asr_fixture.h"

#include <cmath>
#include <random>
#include <set>

#include "ggml.h"
#include "speech/core/unicode.h"
#include "tests/speech/kit/causal_lm_keys.h"
#include "tests/speech/kit/causal_lm_specs.h"
#include "tests/speech/kit/encoder_block_specs.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace qwen3_asr_test {
namespace {

using speech_test::GgufFixture;

using Builder = speech_test::TensorSpecBuilder;

// Bins left after the three convolutions, each of which has stride 2 and halves the count,
// rounding up: 16 becomes 8, 4, then 2.
int64_t after_convs(int64_t bins) {
  for (int i = 0; i < 3; ++i) bins = (bins + 1) / 2;
  return bins;
}

void encoder_tensors(const TinyQwenAsr& m, Builder& b) {
  const int64_t C = m.d, F = m.ff, D = m.downsample, O = m.hidden;
  b.random("enc.conv.0.weight", {3, 3, 1, D}, Builder::kConv, 0.5f);
  b.random("enc.conv.0.bias", {D});
  b.random("enc.conv.1.weight", {3, 3, D, D}, Builder::kConv, 0.5f);
  b.random("enc.conv.1.bias", {D});
  b.random("enc.conv.2.weight", {3, 3, D, D}, Builder::kConv, 0.5f);
  b.random("enc.conv.2.bias", {D});
  // The input is channels times remaining bins, flattened for each time step: 4 * 2 = 8 by
  // default. A change of `mels` or `downsample` moves this width too.
  b.random("enc.conv_out.weight", {D * after_convs(m.mels), C}, Builder::kMatrix, 0.5f);
  speech_test::encoder_block_specs(b, "enc.blocks.",
                                   {.layers = m.enc_layers, .width = C, .ffn = F, .matrix_scale = 0.5f});
  b.positive("enc.ln_post.weight", {C}, 0.5f, 1.5f);
  b.random("enc.ln_post.bias", {C});
  b.random("enc.proj1.weight", {C, C}, Builder::kMatrix, 0.5f);
  b.random("enc.proj1.bias", {C});
  // Projects to the decoder's width, because audio rows stand in the prompt beside token rows. The
  // loader refuses a file where the two widths differ.
  b.random("enc.proj2.weight", {C, O}, Builder::kMatrix, 0.5f);
  b.random("enc.proj2.bias", {O});
}

// In the designed decoder the embedding is one-hot (id modulo the width) and tied to the
// head, the attention output projections are zero, and the first layer's feed-forward
// adds a large multiple of the successor's row to the current token's row: unit j of the
// feed-forward fires for the tokens of residue j only.
void decoder_tensors(const TinyQwenAsr& m, Builder& b) {
  const int64_t H = m.hidden, V = vocab_size(), I = m.intermediate;
  // Widened before multiplying. By default the queries are 4 * 8 = 32 wide, and keys and values 2
  // * 8 = 16, as two query heads share one key/value head.
  const int64_t qw = static_cast<int64_t>(m.dec_heads) * m.head_dim;
  const int64_t kvw = static_cast<int64_t>(m.kv_heads) * m.head_dim;
  const bool designed = !m.random_decoder;
  speech_test::tied_token_embedding_spec(b, H, V, designed);
  // Successor of each residue modulo H. Residues without a link in the chain keep eos, so decoding
  // stops there. Two `from` tokens with the same residue would share an entry and the later would
  // win, hence the need for H above the chain's ids.
  std::vector<int32_t> next(static_cast<size_t>(H), kEos);
  for (const auto& [from, to] : m.chain) next[static_cast<size_t>(from % H)] = to;
  for (int l = 0; l < m.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    speech_test::layer_norm_specs(b, p, H, designed);
    speech_test::attention_projection_specs(b, p, {m.dec_layers, H, qw, kvw, I}, designed);
    b.positive(p + "attn.q_norm.weight", {m.head_dim}, 0.5f, 1.5f);
    b.positive(p + "attn.k_norm.weight", {m.head_dim}, 0.5f, 1.5f);
    // Only the first layer holds the successor table. Repeated in a later layer, it would act on
    // the successor just written and move a step further along the chain.
    if (designed && l == 0) {
      std::vector<float> gate(static_cast<size_t>(H * I), 0.0f), up(gate.size(), 0.0f),
          down(gate.size(), 0.0f);
      for (int64_t j = 0; j < std::min(H, I); ++j) {
        gate[static_cast<size_t>(j * H + j)] = 1.0f;
        up[static_cast<size_t>(j * H + j)] = 1.0f;
        down[static_cast<size_t>((next[static_cast<size_t>(j)] % H) * I + j)] = 1.0f;
      }
      speech_test::feed_forward_value_specs(b, p, H, I, gate, up, down);
    } else {
      speech_test::feed_forward_specs(b, p, H, I, designed);
    }
  }
  speech_test::output_norm_spec(b, H, designed);
}

}  // namespace

// The first entries must stay in the order of `Piece`, since their index is their id.
std::vector<std::string> vocabulary() {
  std::vector<std::string> v = {"<|endoftext|>", "<|im_start|>",  "<|im_end|>", "<|audio_start|>",
                                "<|audio_end|>", "<|audio_pad|>", "<asr_text>", "\u010A",
                                "system",        "user",          "assistant",  "language",
                                "\u0120English", "\u0120German",  "the",        "\u0120cat",
                                "\u0120sat",     "\u0120loop"};
  std::set<std::string> seen(v.begin(), v.end());
  for (int b = 0; b < 256; ++b) {
    const std::string piece = transcribe::unicode::byte_to_mapped_char(static_cast<uint8_t>(b));
    // Skips a byte piece that is already listed, as two ids for one text would make the lookup
    // ambiguous. The newline piece U+010A is such a byte, so with the usual GPT-2 byte mapping the
    // list has 18 + 255 = 273 entries.
    if (seen.insert(piece).second) v.push_back(piece);
  }
  return v;
}

int32_t vocab_size() {
  static const int32_t n = static_cast<int32_t>(vocabulary().size());
  return n;
}

void write_keys(const TinyQwenAsr& m, GgufFixture& g) {
  g.set_str("general.architecture", "qwen3_asr");
  g.set_str("general.name", "tiny qwen3-asr");
  g.set_str_array("general.languages", {"en", "de", "fr", "xx"});
  g.set_u32("stt.qwen3_asr.encoder.n_layers", m.enc_layers);
  g.set_u32("stt.qwen3_asr.encoder.d_model", m.d);
  g.set_u32("stt.qwen3_asr.encoder.n_heads", m.heads);
  g.set_u32("stt.qwen3_asr.encoder.ffn_dim", m.ff);
  g.set_u32("stt.qwen3_asr.encoder.num_mel_bins", m.mels);
  g.set_u32("stt.qwen3_asr.encoder.downsample_hidden", m.downsample);
  g.set_u32("stt.qwen3_asr.encoder.output_dim", m.hidden);
  g.set_u32("stt.qwen3_asr.encoder.max_source_positions", 1500);
  g.set_u32("stt.qwen3_asr.encoder.n_window", m.n_window);
  // Not used by the model, but the loader still refuses a file without it.
  g.set_u32("stt.qwen3_asr.encoder.n_window_infer", 800);
  g.set_u32("stt.qwen3_asr.encoder.conv_chunksize", 500);
  g.set_str("stt.qwen3_asr.encoder.activation", "gelu");
  speech_test::set_causal_lm_keys(g, "stt.qwen3_asr.decoder.", speech_test::decoder_sizes(m, vocab_size()),
                                  {.rope_theta = 1000000.0f});
  const int32_t half = m.head_dim / 2;
  // Time takes what the other two sections leave, so the three add up to half the head for any
  // head_dim. With 8, half is 4 and the sections are 2, 1 and 1.
  g.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_t", static_cast<uint32_t>(half - 2 * (half / 4)));
  g.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_h", static_cast<uint32_t>(half / 4));
  g.set_u32("stt.qwen3_asr.decoder.rope_mrope_section_w", static_cast<uint32_t>(half / 4));
  g.set_bool("stt.qwen3_asr.decoder.rope_mrope_interleaved", true);
  g.set_u32("stt.qwen3_asr.audio_token_id", kAudioPad);
  g.set_u32("stt.qwen3_asr.audio_start_token_id", kAudioStart);
  g.set_u32("stt.qwen3_asr.audio_end_token_id", kAudioEnd);
  speech_test::set_mel_frontend_keys(g, {.mels = m.mels, .normalize = "per_feature"});
  speech_test::set_bpe_tokenizer_keys(g, "qwen2", vocabulary(), kEos, kAsrText, "l a");
  g.set_u32("tokenizer.ggml.eos_token_id", kEos);
  g.set_str("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
}

std::vector<TensorSpec> tensors(const TinyQwenAsr& m) {
  return speech_test::specs_of_parts(m, encoder_tensors, decoder_tensors);
}

}  // namespace qwen3_asr_test
