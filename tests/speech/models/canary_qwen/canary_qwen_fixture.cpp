/*
 * Builds the metadata keys and the weights of a tiny model from one TinyCanaryQwen, for the GGUF
 * writer to put into a file. Keys and tensors are made by separate functions but have to agree on
 * the same sizes, which is why both read the struct and take the vocabulary size from
 * vocab_size(). The piece table, the letter lookup and that size all derive from kLetters and the
 * Piece enum, so a change to one of these shifts token ids throughout. The weights come from a
 * seeded builder, encoder first and then decoder.
 */
#include "tests/speech/models/canary_qwen/canary_qwen_fixture.h"

#include <cmath>
#include <random>

#include "ggml.h"
#include "tests/speech/kit/causal_lm_keys.h"
#include "tests/speech/kit/causal_lm_specs.h"
#include "tests/speech/kit/conformer_specs.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace canary_qwen_test {
namespace {

using speech_test::GgufFixture;

// The characters of the chat prompt, in vocabulary order after kFirstLetter.
constexpr char kLetters[] = "user\nTabncihtfolwg:";

using Builder = speech_test::TensorSpecBuilder;

void encoder_tensors(const TinyCanaryQwen& m, Builder& b) {
  speech_test::conformer_encoder_specs(
      b, {m.channels, m.d, m.ff, m.kernel, m.heads, m.enc_layers, Builder::kPlain});
  const int64_t d = m.d;
  // ggml puts the row length first, so {d, hidden} maps encoder frames of width d to rows as wide
  // as the decoder's embeddings.
  b.random("enc.proj.weight", {d, m.hidden}, Builder::kMatrix);
  b.random("enc.proj.bias", {m.hidden});
}

// In the designed decoder the attention output projections are zero, and layer 0's MLP
// has one unit per token that moves the one-hot hidden state of a token to that of its
// successor; the tied head then scores the successor highest.
void decoder_tensors(const TinyCanaryQwen& m, Builder& b) {
  // G is the width of the keys and values over their heads, 2 * 8 = 16 by default, and V is 29.
  const int64_t H = m.hidden, I = m.intermediate, V = vocab_size(), G = m.n_kv_heads * m.head_dim;
  const bool designed = !m.random_decoder;
  if (designed) {
    std::vector<float> embed(static_cast<size_t>(H * V), 0.0f);
    // Row v gets its 1 in column v, for example token 2 at index 2 * 32 + 2 = 66. This needs H >=
    // V: a token id beyond the row width would put its 1 into a later row.
    for (int64_t v = 0; v < V; ++v) embed[static_cast<size_t>(v * H + v)] = 1.0f;
    b.values("dec.token_embd.weight", {H, V}, embed, Builder::kMatrix);
    b.constant("dec.output_norm.weight", {H}, 1.0f);
  } else {
    b.random("dec.token_embd.weight", {H, V}, Builder::kMatrix);
    b.positive("dec.output_norm.weight", {H}, 0.5f, 1.5f);
  }
  speech_test::qk_norm_layers_specs(b, "dec.blocks.", {m.dec_layers, H, H, G, I}, m.head_dim, designed,
                                    speech_test::chain_moves(m.chain, V, I, kEos));
}

}  // namespace

void write_keys(const TinyCanaryQwen& m, GgufFixture& g) {
  g.set_str("general.architecture", "canary_qwen");
  g.set_str("general.name", "tiny canary-qwen");
  speech_test::write_conformer_encoder_keys(g, "stt.canary_qwen.encoder.",
                                            {m.channels, m.d, m.ff, m.kernel, m.heads, m.enc_layers});
  // Must equal the decoder's width, because the projected audio frames take the place of token
  // embeddings.
  g.set_u32("stt.canary_qwen.perception.output_dim", m.hidden);
  g.set_u32("stt.canary_qwen.perception.audio_locator_id", kAudio);
  speech_test::set_causal_lm_keys(g, "stt.canary_qwen.decoder.",
                                  {m.dec_layers, m.hidden, m.intermediate, m.n_heads, m.n_kv_heads,
                                   m.head_dim, m.max_position, vocab_size()},
                                  {.activation = ""});
  g.set_u32("stt.frontend.sample_rate", 16000);
  g.set_u32("stt.frontend.num_mels", 128);
  g.set_u32("stt.frontend.n_fft", 512);
  // At 16 kHz the window of 400 samples is 25 ms and the hop of 160 is 10 ms, so a second of audio
  // gives about 100 mel frames.
  g.set_u32("stt.frontend.win_length", 400);
  g.set_u32("stt.frontend.hop_length", 160);
  g.set_f32("stt.frontend.pre_emphasis", 0.97f);
  g.set_f32("stt.frontend.f_min", 0.0f);
  g.set_f32("stt.frontend.f_max", 8000.0f);
  g.set_str("stt.frontend.pad_mode", "constant");
  g.set_str("stt.frontend.normalize", "per_feature");
  g.set_str_array("general.languages", {"en"});
  // The three merges join a space, t, h and e step by step into the piece of kThe.
  speech_test::set_bpe_tokenizer_keys(g, "qwen2", vocabulary(), {kEos, kImStart, kImEnd, kAudio},
                                      std::vector<std::string>{"\u0120 t", "\u0120t h", "\u0120th e"});
  g.set_u32("tokenizer.ggml.eos_token_id", kEos);
}

// The newline has index 4 in kLetters and so id 9 + 4 = 13, where the default chain starts. The
// space is not in kLetters and comes last, at 9 + 19 = 28. A character without a piece gives -1.
int32_t letter(char c) {
  for (int32_t i = 0; kLetters[i] != '\0'; ++i)
    if (kLetters[i] == c) return kFirstLetter + i;
  if (c == ' ') return kFirstLetter + static_cast<int32_t>(sizeof kLetters - 1);
  return -1;
}

// 9 named pieces, 19 letters and the space make 29; sizeof also counts the terminating zero, hence
// the - 1.
int32_t vocab_size() {
  return kFirstLetter + static_cast<int32_t>(sizeof kLetters - 1) + 1;
}

std::vector<std::string> vocabulary() {
  // The order must follow the Piece enum, since a piece's place is its id. Byte-level BPE writes
  // the space as U+0120 and the newline as U+010A.
  std::vector<std::string> v = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio|>", "user",
                                "assistant",     "\u0120the",    "\u0120cat",  "\u0120sat"};
  for (const char* c = kLetters; *c != '\0'; ++c) v.push_back(*c == '\n' ? "\u010A" : std::string(1, *c));
  v.push_back("\u0120");  // the space
  return v;
}

std::vector<TensorSpec> tensors(const TinyCanaryQwen& m) {
  Builder b(m.matrix_type, m.seed);
  // Set before the encoder's tensors are added, as the convolution kernels are among them.
  b.set_conv_type(m.conv_type);
  encoder_tensors(m, b);
  decoder_tensors(m, b);
  return b.take();
}

std::vector<float> test_audio(double seconds, uint32_t seed) {
  return speech_test::sweep_audio(seconds, seed, 300.0, 500.0);
}

}  // namespace canary_qwen_test
