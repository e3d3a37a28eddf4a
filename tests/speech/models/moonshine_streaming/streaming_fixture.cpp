/*
 * Writes a complete tiny streaming model to a GGUF file: tokenizer, hyperparameters, then encoder,
 * adapter, decoder and output head tensors. Shapes and metadata both come from the same
 * TinyStreaming description, so the two agree for whoever loads the file. One seed counter runs
 * through the tensor helpers, which makes the weights repeatable but dependent on the order in
 * which tensors are added. The caller's edit callback runs last, just before the file is written,
 * so it sees the finished content.
 */
#include "tests/speech/models/moonshine_streaming/streaming_fixture.h"

#include "ggml.h"

namespace streaming_test {
namespace {

using speech_test::GgufFixture;

// Takes the seed by reference and advances it, so no two tensors filled here share a seed. Adding
// or removing a call shifts the values of the random tensors that follow it. The scale is applied
// before the values are stored in the requested type.
void random(GgufFixture& g, const std::string& name, const std::vector<int64_t>& ne, uint32_t& seed,
            int type = GGML_TYPE_F32, float scale = 1.0f) {
  size_t n = 1;
  for (int64_t x : ne) n *= static_cast<size_t>(x);
  std::vector<float> v = speech_test::seeded_floats(n, seed++);
  for (float& x : v) x *= scale;
  g.add_tensor_values(name, ne, type, v);
}

void add_encoder(GgufFixture& g, const TinyStreaming& m, uint32_t& seed) {
  const int64_t d = m.d_model;
  // The attention width is heads times head width, 4 * 8 = 32 by default, and is smaller than
  // d_model. The query, key and value matrices therefore narrow from d to A, and the output matrix
  // widens back.
  const int64_t A = static_cast<int64_t>(m.enc_heads) * m.enc_head_dim;
  const int64_t F = m.enc_ffn;
  const int type = m.decoder.matrix_type;
  // A fixed value, so it uses up no seed.
  g.add_f32_tensor_values("enc.embedder.comp.log_k", {1}, {0.5f});
  random(g, "enc.embedder.linear.weight", {m.frame_len, d}, seed, type);
  // Shape order is kernel width, input channels, output channels. The first convolution doubles
  // the channels and the second brings them back to d.
  random(g, "enc.embedder.conv1.weight", {5, d, 2 * d}, seed, m.decoder.conv_type, 0.3f);
  random(g, "enc.embedder.conv1.bias", {2 * d}, seed);
  random(g, "enc.embedder.conv2.weight", {5, 2 * d, d}, seed, m.decoder.conv_type, 0.3f);
  random(g, "enc.embedder.conv2.bias", {d}, seed);
  random(g, "enc.final_norm.weight", {d}, seed);
  for (int i = 0; i < m.enc_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    random(g, p + "norm_attn.weight", {d}, seed);
    random(g, p + "attn.q.weight", {d, A}, seed, type);
    random(g, p + "attn.k.weight", {d, A}, seed, type);
    random(g, p + "attn.v.weight", {d, A}, seed, type);
    random(g, p + "attn.out.weight", {A, d}, seed, type);
    random(g, p + "norm_ffn.weight", {d}, seed);
    random(g, p + "ffn.fc1.weight", {d, F}, seed, type);
    random(g, p + "ffn.fc1.bias", {F}, seed);
    random(g, p + "ffn.fc2.weight", {F, d}, seed, type);
    random(g, p + "ffn.fc2.bias", {d}, seed);
  }
}

}  // namespace

bool write_gguf(const TinyStreaming& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit) {
  GgufFixture g;
  const std::vector<std::string> vocab = moonshine_test::vocabulary();
  const moonshine_test::TinyMoonshine& dec = m.decoder;
  g.set_str("general.architecture", "moonshine_streaming");
  g.set_str("general.name", "tiny streaming moonshine");
  g.set_str_array("general.languages", {"en"});
  g.set_str("tokenizer.ggml.model", "unigram");
  g.set_str_array("tokenizer.ggml.tokens", vocab);
  // GGUF token types: 1 is normal, 2 unknown and 3 control.
  std::vector<int32_t> types(vocab.size(), 1);
  types[moonshine_test::kPad] = 2;
  types[moonshine_test::kStart] = 3;
  types[moonshine_test::kEos] = 3;
  g.set_i32_array("tokenizer.ggml.token_type", types);
  const auto u = [](int v) { return static_cast<uint32_t>(v); };
  const std::string k = "stt.moonshine_streaming.";
  g.set_u32(k + "encoder.n_layers", u(m.enc_layers));
  g.set_u32(k + "encoder.d_model", u(m.d_model));
  g.set_u32(k + "encoder.n_heads", u(m.enc_heads));
  g.set_u32(k + "encoder.head_dim", u(m.enc_head_dim));
  g.set_u32(k + "encoder.ffn_dim", u(m.enc_ffn));
  g.set_str(k + "encoder.activation", "gelu");
  // 0.5 ms at 16 kHz is 8 samples, the default frame_len. The value is not derived from frame_len,
  // so the two have to be changed together.
  g.set_f32(k + "encoder.frame_ms", 0.5f);
  g.set_u32(k + "encoder.frame_len", u(m.frame_len));
  // Left and right widths alternate, two entries per encoder layer; changing enc_layers calls for
  // a list of matching length.
  g.set_u32_array(k + "encoder.sliding_windows", std::vector<uint32_t>(m.windows.begin(), m.windows.end()));
  g.set_u32(k + "decoder.n_layers", u(dec.dec_layers));
  g.set_u32(k + "decoder.d_model", u(dec.d_model));
  g.set_u32(k + "decoder.n_heads", u(dec.heads));
  // Integer division, so the decoder width has to be a multiple of its head count.
  g.set_u32(k + "decoder.head_dim", u(dec.d_model / dec.heads));
  g.set_u32(k + "decoder.ffn_dim", u(dec.dec_ffn));
  g.set_str(k + "decoder.activation", "silu");
  g.set_u32(k + "decoder.vocab_size", u(moonshine_test::kVocab));
  g.set_u32(k + "decoder.max_position_embeddings", u(m.max_positions));
  g.set_u32(k + "bos_token_id", u(moonshine_test::kStart));
  g.set_u32(k + "eos_token_id", u(moonshine_test::kEos));
  g.set_u32(k + "pad_token_id", u(moonshine_test::kPad));
  g.set_u32(k + "decoder_start_token_id", u(moonshine_test::kStart));
  g.set_f32(k + "partial_rotary_factor", m.partial_rotary);
  g.set_u32(k + "pad_head_dim_to_multiple_of", u(m.pad_head_multiple));
  g.set_bool(k + "adapter_has_proj", m.adapter_proj);
  g.set_bool("stt.capability.streaming", true);
  g.set_str("stt.frontend.type", "raw");
  g.set_u32("stt.frontend.sample_rate", 16000);

  // The encoder uses 6 seeds plus 10 per layer, so with two layers it takes 101 to 126 and the
  // position table gets 127.
  uint32_t seed = 101;
  add_encoder(g, m, seed);
  random(g, "adapter.pos_emb.weight", {m.d_model, m.max_positions}, seed, dec.matrix_type);
  // Maps encoder width to decoder width. Writing it takes one seed, so the random decoder tensors
  // differ between models with and without the projection.
  if (m.adapter_proj) random(g, "adapter.proj.weight", {m.d_model, dec.d_model}, seed, dec.matrix_type);
  moonshine_test::add_decoder_tensors(g, dec, seed);
  // A designed decoder needs a head that matches its token embedding, so that its hidden states
  // select the intended tokens; random weights would destroy the scripted output.
  if (dec.decoder == moonshine_test::Decoder::kRandom)
    random(g, "dec.lm_head.weight", {dec.d_model, moonshine_test::kVocab}, seed, dec.matrix_type);
  else
    g.add_tensor_values("dec.lm_head.weight", {dec.d_model, moonshine_test::kVocab}, dec.matrix_type,
                        moonshine_test::designed_token_embedding(dec.d_model));
  // An empty std::function tests false, so the default argument leaves the file as built.
  if (edit) edit(g);
  return g.write(path);
}

}  // namespace streaming_test
