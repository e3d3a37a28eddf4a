/*
 * Turns one TinyMoss into the two halves of a model file, its metadata keys and its tensor specs,
 * and supplies the vocabulary and audio that go with them. Keys and tensors are computed
 * separately from the same fields, so a size changed in one half must be changed in the other or
 * the loader may refuse the file. The decoder is either random or built so that each token leads
 * to a chosen successor. That design relies on token ids, which ties the vocabulary's order to the
 * Piece enum.
 */
#include "tests/speech/models/moss/moss_fixture.h"

#include <cmath>
#include <random>

#include "ggml.h"
#include "tests/speech/kit/causal_lm_keys.h"
#include "tests/speech/kit/causal_lm_specs.h"
#include "tests/speech/kit/encoder_block_specs.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"
#include "tests/speech/kit/tensor_specs.h"

namespace moss_test {
namespace {

using speech_test::GgufFixture;

using Builder = speech_test::TensorSpecBuilder;

void encoder_tensors(const TinyMoss& m, Builder& b) {
  // P is the number of encoder positions in a chunk: 16000 samples / hop 160 = 100 mel frames,
  // halved to 50. write_keys repeats this formula for max_source_positions.
  const int64_t D = m.d, M = m.mels, F = m.enc_ffn, P = m.chunk_samples / 160 / 2;
  b.random("enc.conv.0.weight", {3, M, D}, Builder::kPlain, 0.3f);
  b.random("enc.conv.0.bias", {D});
  b.random("enc.conv.1.weight", {3, D, D}, Builder::kPlain, 0.2f);
  b.random("enc.conv.1.bias", {D});
  b.random("enc.pos_emb.weight", {D, P});
  b.positive("enc.final_norm.weight", {D}, 0.5f, 1.5f);
  b.random("enc.final_norm.bias", {D});
  speech_test::encoder_block_specs(b, "enc.blocks.",
                                   {.layers = m.enc_layers, .width = D, .ffn = F, .key_bias = false});
  // The adaptor joins `merge` neighbouring encoder frames into one input of 32 * 2 = 64 values, so
  // 50 frames become 25 embeddings.
  const int64_t H = m.d;
  b.random("adaptor.fc1.weight", {H * m.merge, H}, Builder::kMatrix);
  b.random("adaptor.fc1.bias", {H});
  b.random("adaptor.fc2.weight", {H, H}, Builder::kMatrix);
  b.random("adaptor.fc2.bias", {H});
  b.positive("adaptor.norm_out.weight", {H}, 0.5f, 1.5f);
  b.random("adaptor.norm_out.bias", {H});
}

// The designed decoder: zero attention outputs keep the hidden state the one-hot embedding
// of the current token, and layer 0's MLP moves it to the successor's, which the tied head
// then scores highest.
void decoder_tensors(const TinyMoss& m, Builder& b) {
  const int64_t H = m.d, I = m.intermediate, V = kVocab;
  // By default Q is 4 * 8 = 32 and K is 2 * 8 = 16, as two query heads share each key/value head.
  const int64_t Q = static_cast<int64_t>(m.n_heads) * m.head_dim,
                K = static_cast<int64_t>(m.n_kv_heads) * m.head_dim;
  const bool designed = !m.random_decoder;
  if (designed) {
    std::vector<float> embed(static_cast<size_t>(H * V), 0.0f);
    // Token v gets its single one at column v of its own row, e.g. token 8 at index 8 * 32 + 8 =
    // 264. This needs H >= V; with a smaller width the one would land in another token's row.
    for (int64_t v = 0; v < V; ++v) embed[static_cast<size_t>(v * H + v)] = 1.0f;
    b.values("dec.token_embd.weight", {H, V}, embed, Builder::kMatrix);
  } else {
    b.random("dec.token_embd.weight", {H, V}, Builder::kMatrix);
  }
  // The last argument of chain_moves is the successor of tokens without an entry in the chain, so
  // the default transcript ends after kT200.
  speech_test::qk_norm_layers_specs(b, "dec.blocks.", {m.dec_layers, H, Q, K, I}, m.head_dim, designed,
                                    speech_test::chain_moves(m.chain, V, I, kEos));
  speech_test::output_norm_spec(b, H, designed);
}

}  // namespace

void write_keys(const TinyMoss& m, GgufFixture& g) {
  g.set_str("general.architecture", "moss");
  g.set_str("general.name", "tiny moss");
  g.set_u32("stt.moss.encoder.n_layers", m.enc_layers);
  g.set_u32("stt.moss.encoder.d_model", m.d);
  g.set_u32("stt.moss.encoder.n_heads", m.enc_heads);
  g.set_u32("stt.moss.encoder.ffn_dim", m.enc_ffn);
  g.set_u32("stt.moss.encoder.num_mel_bins", m.mels);
  g.set_u32("stt.moss.encoder.max_source_positions", m.chunk_samples / 160 / 2);
  g.set_str("stt.moss.encoder.activation", "gelu");
  g.set_u32("stt.moss.adaptor.input_dim", m.d * m.merge);
  g.set_u32("stt.moss.audio_merge_size", m.merge);
  speech_test::set_causal_lm_keys(
      g, "stt.moss.decoder.",
      {m.dec_layers, m.d, m.intermediate, m.n_heads, m.n_kv_heads, m.head_dim, m.max_position, kVocab});
  g.set_u32("stt.moss.audio_token_id", kAudio);
  g.set_f32("stt.moss.audio_tokens_per_second", m.tokens_per_second);
  g.set_u32("stt.moss.time_marker_every_seconds", m.marker_every);
  g.set_bool("stt.moss.enable_time_marker", m.markers);
  g.set_i32_array("stt.moss.prompt_prefix_tokens", {kImStart, kUser, kNewline});
  // The prompt's last token is kNewline, the first key of the default chain, so the first
  // generated token is kT000.
  g.set_i32_array("stt.moss.prompt_suffix_tokens", {kImEnd, kNewline, kImStart, kAssistant, kNewline});
  std::vector<int32_t> digits;
  for (int32_t i = 0; i < 10; ++i) digits.push_back(kDigit0 + i);
  g.set_i32_array("stt.moss.digit_tokens", digits);
  speech_test::set_mel_frontend_keys(
      g, {.mels = m.mels, .normalize = "per_utterance", .n_fft = 400, .win_length = 400, .hop = 160});
  g.set_u32("stt.frontend.n_samples", m.chunk_samples);
  speech_test::set_bpe_tokenizer_keys(g, "qwen2", vocabulary(), {kEos, kAudio, kImStart, kImEnd}, "H i");
  g.set_u32("tokenizer.ggml.eos_token_id", kEos);
  g.set_str("tokenizer.chat_template", "{{ messages }}");
}

std::vector<std::string> vocabulary() {
  // A piece's index is its token id, so the order here must match the Piece enum entry by entry,
  // with the ten digits at 6 to 15.
  std::vector<std::string> v = {"<|endoftext|>", "<|audio|>",  "<|im_start|>",
                                "user",          "<|im_end|>", "assistant"};
  for (char c = '0'; c <= '9'; ++c) v.push_back(std::string(1, c));
  for (const char* p : {"[0.00]", "[S1]", "Hello.", "[1.20]", "[1.30]", "[S2]", "Hi.", "[2.00]", "\xC4\x8A"})
    v.push_back(p);
  return v;
}

std::vector<TensorSpec> tensors(const TinyMoss& m) {
  return speech_test::specs_of_parts(m, encoder_tensors, decoder_tensors);
}

std::vector<float> test_audio(double seconds, uint32_t seed) {
  return speech_test::sweep_audio(seconds, seed, 250.0, 400.0);
}

}  // namespace moss_test
