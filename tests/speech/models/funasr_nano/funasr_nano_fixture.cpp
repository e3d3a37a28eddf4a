/*
 * Builds the tiny model's GGUF content from one set of sizes: the metadata keys, the vocabulary
 * and the specs of every tensor. Keys and tensors both read the same TinyFunAsrNano, so a size
 * changed there reaches the two together and the loader sees shapes that agree with the keys. The
 * vocabulary is fixed and its order gives the token ids that the keys, the chain and the decoder's
 * embedding rows rely on. The decoder is the one part with two forms: random weights, or weights
 * computed from the chain so that greedy decoding is known beforehand.
 */
#include "tests/speech/models/funasr_nano/funasr_nano_fixture.h"

#include <cmath>
#include <map>
#include <random>

#include "ggml.h"
#include "tests/speech/kit/causal_lm_keys.h"
#include "tests/speech/kit/causal_lm_specs.h"
#include "tests/speech/kit/encoder_block_specs.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace funasr_nano_test {
namespace {

using speech_test::GgufFixture;

// Encodes one code point in one, two or three bytes, so it holds for values below 0x10000. The
// alphabet below stays under 0x800: U+010A, the piece of the newline byte, takes the middle branch
// and becomes C4 8A.
std::string utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The byte-level alphabet: printable bytes stand for themselves, the others are moved up
// past 255 in byte order.
std::vector<std::string> byte_alphabet() {
  std::vector<std::string> pieces(256);
  // Counts up only for bytes that are not printable, 68 of them, so the moved pieces run from 256
  // to 323 without gaps. The first 33 bytes are all moved, which puts newline (10) at 266 and
  // space (32) at 288, the U+0120 that starts the word pieces.
  uint32_t next = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    pieces[b] = utf8(printable ? b : next++);
  }
  return pieces;
}

using Builder = speech_test::TensorSpecBuilder;

// One block of the encoder. `in` is the width that enters it and d_model the width that leaves, so
// only the first norm and the joint query, key and value matrix depend on `in`; that matrix is 3 *
// d wide because it holds the three projections side by side.
void sanm_layer(const TinyFunAsrNano& m, Builder& b, const std::string& p, int64_t in) {
  const int64_t d = m.d_model, f = m.d_ff;
  b.positive(p + ".norm_attn.weight", {in}, 0.5f, 1.5f);
  b.random(p + ".norm_attn.bias", {in});
  b.random(p + ".attn.qkv.weight", {in, 3 * d}, Builder::kMatrix);
  b.random(p + ".attn.qkv.bias", {3 * d});
  b.random(p + ".attn.out.weight", {d, d}, Builder::kMatrix);
  b.random(p + ".attn.out.bias", {d});
  // One filter of `kernel` taps for each of the d channels, with no mixing between channels.
  b.random(p + ".attn.fsmn.weight", {m.kernel, 1, d});
  b.positive(p + ".norm_ffn.weight", {d}, 0.5f, 1.5f);
  b.random(p + ".norm_ffn.bias", {d});
  b.random(p + ".ffn.fc1.weight", {d, f}, Builder::kMatrix);
  b.random(p + ".ffn.fc1.bias", {f});
  b.random(p + ".ffn.fc2.weight", {f, d}, Builder::kMatrix);
  b.random(p + ".ffn.fc2.bias", {d});
}

void encoder_tensors(const TinyFunAsrNano& m, Builder& b) {
  // The first block takes the stacked frame, 8 * 7 = 56 values, down to d_model 16. It counts as
  // one of n_blocks, so the loop below writes n_blocks - 1 more: 3 blocks give encoders0.0,
  // encoders.0 and encoders.1.
  sanm_layer(m, b, "enc.encoders0.0", static_cast<int64_t>(m.num_mels) * m.lfr_m);
  for (int i = 0; i < m.n_blocks - 1; ++i) sanm_layer(m, b, "enc.encoders." + std::to_string(i), m.d_model);
  b.positive("enc.after_norm.weight", {m.d_model}, 0.5f, 1.5f);
  b.random("enc.after_norm.bias", {m.d_model});
  for (int i = 0; i < m.tp_blocks; ++i) sanm_layer(m, b, "enc.tp_encoders." + std::to_string(i), m.d_model);
  // Written even when tp_blocks is 0, since the final norm does not belong to a block.
  b.positive("enc.tp_norm.weight", {m.d_model}, 0.5f, 1.5f);
  b.random("enc.tp_norm.bias", {m.d_model});
}

// Widens the encoder's 16 to 24 and then to hidden(), 32 by default, the width of the decoder's
// embeddings that the audio rows replace.
void adaptor_tensors(const TinyFunAsrNano& m, Builder& b) {
  const int64_t E = m.d_model, Q = m.pre_ffn, C = m.hidden(), B = m.block_ffn;
  b.random("adaptor.linear1.weight", {E, Q}, Builder::kMatrix);
  b.random("adaptor.linear1.bias", {Q});
  b.random("adaptor.linear2.weight", {Q, C}, Builder::kMatrix);
  b.random("adaptor.linear2.bias", {C});
  speech_test::encoder_block_specs(b, "adaptor.blocks.", {.layers = m.ad_blocks, .width = C, .ffn = B});
}

// In the designed decoder the end token and every token of the chain own one slot of the
// hidden state; their embeddings are one-hot there and every other embedding is zero (so
// its logits tie at zero and the end token, id 0, wins). The attention output projections
// are zero, and layer 0's MLP has one unit per slot that moves the state of a token to its
// successor's slot; the tied head then scores the successor highest.
void decoder_tensors(const TinyFunAsrNano& m, Builder& b) {
  const int64_t H = m.hidden(), I = m.intermediate, V = vocab_size();
  const int64_t Q = static_cast<int64_t>(m.n_heads) * m.head_dim,
                G = static_cast<int64_t>(m.n_kv_heads) * m.head_dim;
  const bool designed = !m.random_decoder;
  std::map<int32_t, int64_t> slot = {{kEos, 0}};
  std::map<int32_t, int32_t> next;
  for (const auto& [from, to] : m.chain) {
    // The size is read before the new entry is made, so slots are dense from 1, with 0 held by the
    // end token. The default chain gives token 19 (newline) slot 1, kThe 2, kCat 3 and kSat 4.
    for (int32_t t : {from, to})
      if (slot.count(t) == 0) slot[t] = static_cast<int64_t>(slot.size());
    // A token listed twice as `from` keeps its last successor.
    next[from] = to;
  }
  if (designed) {
    std::vector<float> embed(static_cast<size_t>(H * V), 0.0f);
    // Row `token` of the embedding starts at token * H, so a slot must stay below H; with a width
    // of 32 the chain can name at most 31 tokens besides the end token.
    for (const auto& [token, s] : slot) embed[static_cast<size_t>(token * H + s)] = 1.0f;
    b.values("dec.token_embd.weight", {H, V}, embed, Builder::kMatrix);
  } else {
    b.random("dec.token_embd.weight", {H, V}, Builder::kMatrix);
  }
  speech_test::SlotMoves moves;
  for (const auto& [token, s] : slot) {
    if (token == kEos) continue;
    // A token without a successor goes to the end token's slot. The default chain gives the moves
    // 1 to 2, 2 to 3, 3 to 4 and, for kSat, 4 to 0. Each successor already has a slot, so the
    // lookup adds nothing to the map being walked.
    const auto found = next.find(token);
    moves.emplace_back(s, slot[found == next.end() ? kEos : found->second]);
  }
  speech_test::qk_norm_layers_specs(b, "dec.layers.", {m.dec_layers, H, Q, G, I}, m.head_dim, designed,
                                    moves);
  speech_test::output_norm_spec(b, H, designed);
}

}  // namespace

void write_keys(const TinyFunAsrNano& m, GgufFixture& g) {
  g.set_str("general.architecture", "funasr_nano");
  g.set_str("general.name", "tiny fun-asr-nano");
  g.set_u32("stt.funasr_nano.encoder.n_blocks", m.n_blocks);
  g.set_u32("stt.funasr_nano.encoder.tp_blocks", m.tp_blocks);
  g.set_u32("stt.funasr_nano.encoder.d_model", m.d_model);
  g.set_u32("stt.funasr_nano.encoder.d_input", m.num_mels * m.lfr_m);
  g.set_u32("stt.funasr_nano.encoder.n_heads", m.enc_heads);
  g.set_u32("stt.funasr_nano.encoder.d_ff", m.d_ff);
  g.set_u32("stt.funasr_nano.encoder.kernel_size", m.kernel);
  g.set_u32("stt.funasr_nano.encoder.sanm_shift", 0);
  g.set_str("stt.funasr_nano.encoder.attention_type", "sanm");
  g.set_bool("stt.funasr_nano.encoder.normalize_before", true);
  g.set_u32("stt.funasr_nano.adaptor.n_blocks", m.ad_blocks);
  g.set_u32("stt.funasr_nano.adaptor.encoder_dim", m.d_model);
  // Must equal the decoder's hidden size, so both come from hidden().
  g.set_u32("stt.funasr_nano.adaptor.llm_dim", m.hidden());
  g.set_u32("stt.funasr_nano.adaptor.pre_ffn_dim", m.pre_ffn);
  g.set_u32("stt.funasr_nano.adaptor.block_ffn_dim", m.block_ffn);
  g.set_u32("stt.funasr_nano.adaptor.n_heads", m.ad_heads);
  g.set_u32("stt.funasr_nano.adaptor.d_head", m.ad_d_head);
  g.set_f32("stt.funasr_nano.adaptor.layer_norm_eps", 1e-5f);
  g.set_str("stt.funasr_nano.adaptor.activation", "relu");
  g.set_u32("stt.funasr_nano.adaptor.downsample_rate", 1);
  g.set_bool("stt.funasr_nano.adaptor.use_low_frame_rate", m.low_frame_rate);
  speech_test::set_causal_lm_keys(g, "stt.funasr_nano.decoder.",
                                  {m.dec_layers, m.hidden(), m.intermediate, m.n_heads, m.n_kv_heads,
                                   m.head_dim, m.max_position, vocab_size()},
                                  {.activation_key = "activation"});
  speech_test::set_kaldi_fbank_frontend_keys(g, m.num_mels, "none");
  g.set_bool("stt.frontend.upscale_samples", true);
  g.set_bool("stt.frontend.snip_edges", true);
  g.set_u32("stt.frontend.lfr_m", m.lfr_m);
  g.set_u32("stt.frontend.lfr_n", m.lfr_n);
  g.set_bool("stt.frontend.apply_cmvn", false);
  g.set_str_array("general.languages", {"zh", "en", "ja"});
  // One merge that the prompt never uses: encoding needs a merge table.
  speech_test::set_bpe_tokenizer_keys(g, "qwen2", vocabulary(), {kEos, kImStart, kImEnd}, "\u0120 q");
  g.set_u32("tokenizer.ggml.eos_token_id", kEos);
}

int32_t byte_piece(unsigned char b) {
  return kFirstByte + b;
}

int32_t vocab_size() {
  return kFirstByte + 256;
}

std::vector<std::string> vocabulary() {
  // A piece's id is its position, so these nine must keep the order of the Piece enum, and the 256
  // byte pieces must follow directly for byte_piece to hold: newline is 9 + 10 = 19.
  std::vector<std::string> v = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "system",   "user",
                                "assistant",     "\u0120the",    "\u0120cat",  "\u0120sat"};
  for (const std::string& piece : byte_alphabet()) v.push_back(piece);
  return v;
}

std::vector<TensorSpec> tensors(const TinyFunAsrNano& m) {
  return speech_test::specs_of_parts(m, encoder_tensors, adaptor_tensors, decoder_tensors);
}

std::vector<float> test_audio(double seconds, uint32_t seed) {
  return speech_test::sweep_audio(seconds, seed, 300.0, 500.0);
}

}  // namespace funasr_nano_test
