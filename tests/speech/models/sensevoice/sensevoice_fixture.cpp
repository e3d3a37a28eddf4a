/*
 * Builds a tiny model file and test audio, both repeatable from fixed seeds. write_gguf sets the
 * metadata keys first, then adds the tensors, calling add_layer once for each encoder block, and
 * lets the caller's edit change the fixture before it goes to disk. One seed counter runs through
 * the randomly filled tensors, so their order decides their contents.
 */
#include "tests/speech/models/sensevoice/sensevoice_fixture.h"

#include <cmath>

#include "tests/speech/kit/fixture_keys.h"

namespace sensevoice_test {
namespace {

// Adds the tensors of one encoder block under prefix p, taking vectors of width in to width
// d_model. seed is a reference and moves on by one for each tensor, so a tensor added in the
// middle changes the contents of those after it.
void add_layer(speech_test::GgufFixture& g, const std::string& p, int64_t in, const TinySenseVoice& m,
               uint32_t& seed) {
  const int64_t d = m.d_model;
  const int64_t ff = m.d_ff;
  g.add_f32_tensor(p + ".norm_attn.weight", {in}, seed++);
  g.add_f32_tensor(p + ".norm_attn.bias", {in}, seed++);
  // Dimensions are listed in ggml order, input width first. Query, key and value share one matrix:
  // with d_model 16 it has 3 * 16 = 48 outputs.
  g.add_f32_tensor(p + ".attn.qkv.weight", {in, 3 * d}, seed++);
  g.add_f32_tensor(p + ".attn.qkv.bias", {3 * d}, seed++);
  g.add_f32_tensor(p + ".attn.out.weight", {d, d}, seed++);
  g.add_f32_tensor(p + ".attn.out.bias", {d}, seed++);
  g.add_f32_tensor(p + ".attn.fsmn.weight", {m.kernel, 1, d}, seed++);
  g.add_f32_tensor(p + ".norm_ffn.weight", {d}, seed++);
  g.add_f32_tensor(p + ".norm_ffn.bias", {d}, seed++);
  g.add_f32_tensor(p + ".ffn.fc1.weight", {d, ff}, seed++);
  g.add_f32_tensor(p + ".ffn.fc1.bias", {ff}, seed++);
  g.add_f32_tensor(p + ".ffn.fc2.weight", {ff, d}, seed++);
  g.add_f32_tensor(p + ".ffn.fc2.bias", {d}, seed++);
}

}  // namespace

std::vector<std::string> vocabulary() {
  return {
      "<blank>",           "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|EMO|>", "\xE2\x96\x81hello",
      "\xE2\x96\x81world", "!",      "a",      "b"};
}

bool write_gguf(const TinySenseVoice& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit) {
  speech_test::GgufFixture g;
  const std::vector<std::string> vocab = vocabulary();
  const int64_t V = static_cast<int64_t>(vocab.size());
  g.set_str("general.architecture", "sensevoice");
  g.set_str("general.name", "tiny sensevoice");
  g.set_str_array("general.languages", {"zh", "en", "yue", "ja", "ko"});
  g.set_str("tokenizer.ggml.model", "unigram");
  g.set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<int32_t> types(vocab.size(), 1);
  // Ids 1 to 6, the tags, get the control type; the blank at 0 keeps the same type as the plain
  // pieces.
  for (int32_t id = 1; id <= kEmoTag; ++id) types[static_cast<size_t>(id)] = 3;
  g.set_i32_array("tokenizer.ggml.token_type", types);
  g.set_u32("stt.sensevoice.encoder.n_blocks", static_cast<uint32_t>(m.n_blocks));
  g.set_u32("stt.sensevoice.encoder.tp_blocks", static_cast<uint32_t>(m.tp_blocks));
  g.set_u32("stt.sensevoice.encoder.d_model", static_cast<uint32_t>(m.d_model));
  g.set_u32("stt.sensevoice.encoder.d_input", static_cast<uint32_t>(m.d_input()));
  g.set_u32("stt.sensevoice.encoder.n_heads", static_cast<uint32_t>(m.n_heads));
  g.set_u32("stt.sensevoice.encoder.d_ff", static_cast<uint32_t>(m.d_ff));
  g.set_u32("stt.sensevoice.encoder.kernel_size", static_cast<uint32_t>(m.kernel));
  g.set_u32("stt.sensevoice.encoder.sanm_shift", 0);
  g.set_str("stt.sensevoice.encoder.attention_type", "sanm");
  g.set_bool("stt.sensevoice.encoder.normalize_before", true);
  // These ids are rows of the prefix embedding table, not vocabulary ids: English is row 4 here
  // but token 2 in the vocabulary.
  g.set_u32("stt.sensevoice.special.lang_auto", 0);
  g.set_u32("stt.sensevoice.special.lang_zh", 3);
  g.set_u32("stt.sensevoice.special.lang_en", 4);
  g.set_u32("stt.sensevoice.special.lang_yue", 7);
  g.set_u32("stt.sensevoice.special.lang_ja", 11);
  g.set_u32("stt.sensevoice.special.lang_ko", 12);
  g.set_u32("stt.sensevoice.special.lang_nospeech", 13);
  g.set_u32("stt.sensevoice.special.withitn", 14);
  g.set_u32("stt.sensevoice.special.woitn", 15);
  speech_test::set_kaldi_fbank_frontend_keys(g, m.num_mels, "per_feature");
  g.set_u32("stt.frontend.lfr_m", static_cast<uint32_t>(m.lfr_m));
  g.set_u32("stt.frontend.lfr_n", static_cast<uint32_t>(m.lfr_n));

  const int64_t d_in = m.d_input();
  uint32_t seed = 11;
  std::vector<float> shift(static_cast<size_t>(d_in), -10.0f);
  std::vector<float> scale(static_cast<size_t>(d_in), 0.25f);
  g.add_f32_tensor_values("frontend.cmvn.shift", {d_in}, shift);
  g.add_f32_tensor_values("frontend.cmvn.scale", {d_in}, scale);
  // Sixteen rows, because the largest special id above is 15.
  g.add_f32_tensor("enc.embed.weight", {d_in, 16}, seed++);
  // The first block stands apart because it takes the stacked features, 8 * 3 = 24 wide, down to
  // 16; the later ones go from 16 to 16.
  add_layer(g, "enc.encoders0.0", d_in, m, seed);
  // n_blocks counts the first block too, so the default of 2 adds one block here.
  for (int i = 0; i < m.n_blocks - 1; ++i)
    add_layer(g, "enc.encoders." + std::to_string(i), m.d_model, m, seed);
  g.add_f32_tensor("enc.after_norm.weight", {m.d_model}, seed++);
  g.add_f32_tensor("enc.after_norm.bias", {m.d_model}, seed++);
  for (int i = 0; i < m.tp_blocks; ++i)
    add_layer(g, "enc.tp_encoders." + std::to_string(i), m.d_model, m, seed);
  g.add_f32_tensor("enc.tp_norm.weight", {m.d_model}, seed++);
  g.add_f32_tensor("enc.tp_norm.bias", {m.d_model}, seed++);
  g.add_f32_tensor("ctc.head.weight", {m.d_model, V}, seed++);
  g.add_f32_tensor("ctc.head.bias", {V}, seed++);
  // Calling an empty std::function would throw, hence the check.
  if (edit) edit(g);
  return g.write(path);
}

std::vector<float> test_audio(double seconds, uint32_t seed) {
  const size_t n = static_cast<size_t>(seconds * 16000.0);
  std::vector<float> noise = speech_test::seeded_floats(n, seed);
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The phase grows with t squared, so the pitch rises: its rate of change is 220 + 400 t Hz,
    // which is 220 Hz at the start and 620 Hz after one second.
    out[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * (220.0 + 200.0 * t) * t) +
                                0.05 * noise[i]);
  }
  return out;
}

}  // namespace sensevoice_test
