/*
 * Produces the content of the tiny model files: write_keys gives the metadata and tensors the
 * weights. Both take their sizes from the same TinyRealtime, so changing a field there keeps keys
 * and shapes in step. The encoder is random in either mode, while the decoder is random or
 * designed. In the designed mode the projector's last matrix is zero, which cuts the audio off,
 * and designed_ffn writes the token chain into the first decoder layer.
 */
#include "tests/speech/models/voxtral_realtime/realtime_fixture.h"

#include <cmath>
#include <random>

#include "ggml.h"
#include "speech/core/unicode.h"
#include "tests/speech/kit/causal_lm_keys.h"
#include "tests/speech/kit/causal_lm_specs.h"
#include "tests/speech/kit/fixture_keys.h"
#include "tests/speech/kit/gguf_fixture.h"

namespace realtime_test {
namespace {

using speech_test::GgufFixture;

using Builder = speech_test::TensorSpecBuilder;

// Shapes follow ggml's order with the row length first, so {D, A} maps D inputs to A outputs. By
// default A is 2 * 4 = 8, which happens to equal D; the two are still kept apart, since head_dim
// can be changed on its own.
void encoder_tensors(const TinyRealtime& m, Builder& b) {
  const int64_t D = m.d, F = m.ff, A = static_cast<int64_t>(m.heads) * m.enc_head_dim;
  b.random("enc.conv.0.weight", {3, m.mels, D}, Builder::kConv, 0.5f);
  b.random("enc.conv.0.bias", {D});
  b.random("enc.conv.1.weight", {3, D, D}, Builder::kConv, 0.5f);
  b.random("enc.conv.1.bias", {D});
  b.positive("enc.final_norm.weight", {D}, 0.5f, 1.5f);
  for (int l = 0; l < m.enc_layers; ++l) {
    const std::string p = "enc.blocks." + std::to_string(l) + ".";
    b.positive(p + "norm_attn.weight", {D}, 0.5f, 1.5f);
    b.random(p + "attn.q.weight", {D, A}, Builder::kMatrix, 0.5f);
    b.random(p + "attn.q.bias", {A});
    // The key projection has no bias, unlike query, value and output.
    b.random(p + "attn.k.weight", {D, A}, Builder::kMatrix, 0.5f);
    b.random(p + "attn.v.weight", {D, A}, Builder::kMatrix, 0.5f);
    b.random(p + "attn.v.bias", {A});
    b.random(p + "attn.out.weight", {A, D}, Builder::kMatrix, 0.5f);
    b.random(p + "attn.out.bias", {D});
    b.positive(p + "norm_ffn.weight", {D}, 0.5f, 1.5f);
    b.random(p + "ffn.gate.weight", {D, F}, Builder::kMatrix, 0.5f);
    b.random(p + "ffn.up.weight", {D, F}, Builder::kMatrix, 0.5f);
    b.random(p + "ffn.down.weight", {F, D}, Builder::kMatrix, 0.5f);
    b.random(p + "ffn.down.bias", {D});
  }
  // The projector reads `downsample` encoder frames side by side as one row, 8 * 2 = 16 values by
  // default.
  b.random("proj.linear_1.weight", {D * m.downsample, m.hidden}, Builder::kMatrix, 0.5f);
  // A zero matrix turns every audio row into zeros whatever the encoder computed, so the designed
  // decoder sees the bare token embedding.
  if (m.random_decoder)
    b.random("proj.linear_2.weight", {m.hidden, m.hidden}, Builder::kMatrix, 0.5f);
  else
    b.constant("proj.linear_2.weight", {m.hidden, m.hidden}, 0.0f, Builder::kMatrix);
}

// The designed decoder: one-hot token embeddings (also the head), silent audio, no
// attention output, and a feed-forward network in layer 0 that looks the current token up
// in the chain and moves the hidden state from its embedding to its successor's.
void designed_ffn(const TinyRealtime& m, std::vector<float>& gate, std::vector<float>& up,
                  std::vector<float>& down) {
  // Feed-forward unit j serves chain pair j. Its gate and up rows respond to the `from` index
  // alone, and its column in down subtracts `from` and adds `to`.
  const int64_t H = m.hidden, I = m.intermediate;
  gate.assign(static_cast<size_t>(H * I), 0.0f);
  up.assign(static_cast<size_t>(H * I), 0.0f);
  down.assign(static_cast<size_t>(I * H), 0.0f);
  // A one-hot row after the RMS norm holds sqrt(H) (eps 1e-5 aside) at its own index.
  const double c = std::sqrt(static_cast<double>(H) / (1.0 + H * 1e-5));
  // The unit's output is silu(g * c) * c. With H = 32, c is about 5.656 and g * c about 22.6,
  // where silu is nearly the identity, so product is about 128. Dividing by it in down makes the
  // step have length 1.
  const double g = 4.0;
  const double product = g * c / (1.0 + std::exp(-g * c)) * c;
  for (size_t j = 0; j < m.chain.size() && static_cast<int64_t>(j) < I; ++j) {
    const auto [from, to] = m.chain[j];
    // For the first pair {3, 4} this sets gate[3] and up[3]; for the second, {4, 5}, index 1 * 32
    // + 4 = 36. The modulo keeps an id of H or more inside the row.
    gate[j * H + static_cast<size_t>(from % H)] = static_cast<float>(g);
    up[j * H + static_cast<size_t>(from % H)] = 1.0f;
    // With I = 24 the pair {3, 4} adds at 4 * 24 = 96 and subtracts at 3 * 24 = 72, so e3 + (e4 -
    // e3) = e4. If both ids fall on one index, the two terms cancel and the token stays.
    down[static_cast<size_t>(to % H) * I + j] += static_cast<float>(1.0 / product);
    down[static_cast<size_t>(from % H) * I + j] -= static_cast<float>(1.0 / product);
  }
}

// Query width Q is 4 * 8 = 32, while keys and values use K = 2 * 8 = 16, as two query heads share
// one key-value head.
void decoder_tensors(const TinyRealtime& m, Builder& b) {
  const int64_t H = m.hidden, V = kVocab, I = m.intermediate, R = m.ada_hidden;
  const int64_t Q = static_cast<int64_t>(m.dec_heads) * m.head_dim;
  const int64_t K = static_cast<int64_t>(m.kv_heads) * m.head_dim;
  const bool designed = !m.random_decoder;
  speech_test::tied_token_embedding_spec(b, H, V, designed);
  std::vector<float> gate, up, down;
  if (designed) designed_ffn(m, gate, up, down);
  for (int l = 0; l < m.dec_layers; ++l) {
    const std::string p = "dec.blocks." + std::to_string(l) + ".";
    b.positive(p + "norm_attn.weight", {H}, 0.5f, 1.5f);
    speech_test::rms_norm_spec(b, p + "norm_ffn.weight", H, designed);
    speech_test::attention_projection_specs(b, p, {m.dec_layers, H, Q, K, I}, designed);
    // Only layer 0 gets the lookup. Repeating it in layer 1 would move the state two links along
    // the chain for one token.
    if (designed && l == 0)
      speech_test::feed_forward_value_specs(b, p, H, I, gate, up, down);
    else
      speech_test::feed_forward_specs(b, p, H, I, designed);
    // The norm weight is scaled by 1 + the output of these matrices. Zeros make that factor 1, so
    // no delay can disturb the chain.
    if (designed) {
      b.constant(p + "ada.linear_1.weight", {H, R}, 0.0f, Builder::kMatrix);
      b.constant(p + "ada.linear_2.weight", {R, H}, 0.0f, Builder::kMatrix);
    } else {
      b.random(p + "ada.linear_1.weight", {H, R}, Builder::kMatrix, 0.5f);
      b.random(p + "ada.linear_2.weight", {R, H}, Builder::kMatrix, 0.5f);
    }
  }
  speech_test::output_norm_spec(b, H, designed);
  // H / 2 = 16 frequencies, falling from 1 at i = 0 through 10000^(-1/16), about 0.56, at i = 1.
  std::vector<float> inv_freq(static_cast<size_t>(H / 2));
  for (size_t i = 0; i < inv_freq.size(); ++i)
    inv_freq[i] =
        static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(i) / static_cast<double>(H)));
  b.values("dec.time_embed.inv_freq", {H / 2}, inv_freq);
}

}  // namespace

std::vector<std::string> vocabulary() {
  std::vector<std::string> v = {"<unk>",     "<s>",       "</s>",     "[STREAMING_PAD]",
                                "\u0120the", "\u0120cat", "\u0120sat"};
  // Byte b gets id 7 + b; the letter a, byte 97, is 104.
  for (int b = 0; b < 256; ++b)
    v.push_back(transcribe::unicode::byte_to_mapped_char(static_cast<uint8_t>(b)));
  return v;
}

void write_keys(const TinyRealtime& m, GgufFixture& g) {
  const std::string e = "stt.voxtral_realtime.encoder.", d = "stt.voxtral_realtime.decoder.";
  g.set_str("general.architecture", "voxtral_realtime");
  g.set_str("general.name", "tiny voxtral realtime");
  g.set_str_array("general.languages", {"en", "fr"});
  g.set_u32(e + "n_layers", m.enc_layers);
  g.set_u32(e + "d_model", m.d);
  g.set_u32(e + "n_heads", m.heads);
  // Same count as n_heads, because the loader refuses an encoder with grouped heads.
  g.set_u32(e + "n_kv_heads", m.heads);
  g.set_u32(e + "head_dim", m.enc_head_dim);
  g.set_u32(e + "ffn_dim", m.ff);
  g.set_u32(e + "num_mel_bins", m.mels);
  g.set_u32(e + "max_position_embeddings", 4096);
  g.set_u32(e + "sliding_window", m.enc_window);
  g.set_f32(e + "rope_theta", 10000.0f);
  g.set_f32(e + "rms_norm_eps", 1e-5f);
  g.set_str(e + "hidden_act", "silu");
  g.set_u32("stt.voxtral_realtime.projector.downsample_factor", m.downsample);
  g.set_u32("stt.voxtral_realtime.projector.input_dim", m.d * m.downsample);
  g.set_str("stt.voxtral_realtime.projector.hidden_act", "gelu");
  g.set_u32("stt.voxtral_realtime.projector.audio_length_per_tok", m.per_tok);
  speech_test::set_causal_lm_keys(g, d, speech_test::decoder_sizes(m, kVocab),
                                  {.rms_norm_eps = 1e-5f, .rope_theta = 1000000.0f});
  g.set_u32(d + "sliding_window", m.dec_window);
  g.set_u32("stt.voxtral_realtime.time.default_num_delay_tokens", m.delay);
  g.set_f32("stt.voxtral_realtime.time.embed_theta", 10000.0f);
  // Has to equal the decoder width, or the loader refuses the file.
  g.set_u32("stt.voxtral_realtime.time.embed_dim", m.hidden);
  g.set_u32("stt.voxtral_realtime.time.ada_hidden", m.ada_hidden);
  g.set_u32("stt.voxtral_realtime.streaming_pad_token_id", kPad);
  speech_test::set_mel_frontend_keys(g, {.mels = m.mels, .normalize = "global"});
  g.set_f32("stt.frontend.global_log_mel_max", 1.5f);
  speech_test::set_bpe_tokenizer_keys(g, "gpt2", vocabulary(), kUnk, kPad, "t h");
  speech_test::set_special_token_ids(g, kBos, kEos, kUnk);
}

std::vector<TensorSpec> tensors(const TinyRealtime& m) {
  return speech_test::specs_of_parts(m, encoder_tensors, decoder_tensors);
}

}  // namespace realtime_test
