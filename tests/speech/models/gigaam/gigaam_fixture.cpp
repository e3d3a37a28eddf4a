/*
 * Writes a complete miniature GigaAM model file whose sizes come from a TinyGigaam, so tests can
 * load it like a real one. Metadata keys go in first, then the front-end tables, the encoder
 * tensors and finally the tensors of the chosen head. Keys and tensor shapes are derived from the
 * same fields, which keeps the unedited file consistent. Weights are seeded and therefore
 * repeatable. A caller's edit is applied last, just before the file is written, which is how tests
 * produce files that the loader must refuse.
 */
#include "tests/speech/models/gigaam/gigaam_fixture.h"

#include <cmath>

#include "tests/speech/kit/fixture_keys.h"

namespace gigaam_test {

// The word-boundary mark and the letter after it are separate literals because a hex escape takes
// in every hex digit that follows: written together, "\x81a" would be read as one oversized
// escape.
std::vector<std::string> vocabulary() {
  return {
      "\xE2\x96\x81"
      "a",
      "b",
      "c",
      "\xE2\x96\x81"
      "d",
      "e",
      "<blk>"};
}

bool write_gguf(const TinyGigaam& m, const std::string& path,
                const std::function<void(speech_test::GgufFixture&)>& edit) {
  speech_test::GgufFixture g;
  const std::vector<std::string> vocab = vocabulary();
  const int64_t V = static_cast<int64_t>(vocab.size());
  const int64_t d = m.d_model;
  g.set_str("general.architecture", "gigaam");
  g.set_str_array("general.languages", {"ru"});
  g.set_str("tokenizer.ggml.model", "unigram");
  g.set_str_array("tokenizer.ggml.tokens", vocab);
  g.set_str("stt.gigaam.head_kind", m.ctc ? "ctc" : "rnnt");
  g.set_u32("stt.gigaam.encoder.n_layers", static_cast<uint32_t>(m.n_layers));
  g.set_u32("stt.gigaam.encoder.d_model", static_cast<uint32_t>(m.d_model));
  g.set_u32("stt.gigaam.encoder.n_heads", static_cast<uint32_t>(m.n_heads));
  g.set_u32("stt.gigaam.encoder.d_ff", static_cast<uint32_t>(m.d_ff));
  g.set_u32("stt.gigaam.encoder.conv_kernel", static_cast<uint32_t>(m.conv_kernel));
  // Fixed at 4, so 41 feature frames become (41 - 1) / 4 + 1 = 11 encoder rows.
  g.set_u32("stt.gigaam.encoder.subsampling_factor", 4);
  g.set_u32("stt.gigaam.encoder.subs_kernel_size", static_cast<uint32_t>(m.subs_kernel));
  g.set_u32("stt.gigaam.encoder.pos_emb_max_len", 5000);
  // Must equal the front-end's mel count, or the loader refuses the file.
  g.set_u32("stt.gigaam.encoder.feat_in", static_cast<uint32_t>(m.num_mels));
  g.set_str("stt.gigaam.encoder.self_attention_model", "rotary");
  g.set_str("stt.gigaam.encoder.conv_norm_type", "layer_norm");
  if (m.ctc) {
    g.set_u32("stt.gigaam.head.feat_in", static_cast<uint32_t>(m.d_model));
    g.set_u32("stt.gigaam.head.num_classes", static_cast<uint32_t>(V));
  } else {
    g.set_u32("stt.gigaam.predictor.hidden", static_cast<uint32_t>(m.pred_hidden));
    g.set_u32("stt.gigaam.predictor.n_layers", 1);
    // The predictor vocabulary and the joint's class count must agree, so both are V.
    g.set_u32("stt.gigaam.predictor.vocab", static_cast<uint32_t>(V));
    g.set_u32("stt.gigaam.joint.hidden", static_cast<uint32_t>(m.joint_hidden));
    g.set_u32("stt.gigaam.joint.num_classes", static_cast<uint32_t>(V));
    g.set_str("stt.gigaam.joint.activation", "relu");
  }
  speech_test::set_frontend_geometry_keys(
      g, {"logmel", m.num_mels, m.n_fft, m.win_length, m.hop_length, "hann", "none"});
  // Zero dither and pre-emphasis keep the features repeatable and let tests compare them with a
  // plain windowed transform.
  g.set_f32("stt.frontend.dither", 0.0f);
  g.set_f32("stt.frontend.pre_emphasis", 0.0f);
  g.set_f32("stt.frontend.f_min", 0.0f);
  g.set_f32("stt.frontend.f_max", 8000.0f);
  g.set_str("stt.frontend.mel_norm", "none");
  g.set_f32("stt.frontend.log_clamp_min", 1e-9f);
  g.set_f32("stt.frontend.log_clamp_max", 1e9f);

  // A real transform of n_fft points has n_fft / 2 + 1 distinct bins: 33 for the default 64.
  const int64_t bins = m.n_fft / 2 + 1;
  std::vector<float> fb = speech_test::seeded_floats(static_cast<size_t>(bins * m.num_mels), 2);
  // Negative filter weights could pull a mel energy below the clamp floor, where the logarithm
  // would hide its real value.
  for (float& v : fb) v = std::fabs(v);
  g.add_f32_tensor_values("frontend.mel_filterbank", {bins, m.num_mels}, fb);
  std::vector<float> window(static_cast<size_t>(m.win_length));
  // Periodic Hann window: the divisor is win_length, not win_length - 1. With 48 samples it is 0
  // at index 0 and peaks at 1 at index 24.
  for (int i = 0; i < m.win_length; ++i)
    window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / m.win_length));
  g.add_f32_tensor_values("frontend.window", {m.win_length}, window);
  // Every tensor below takes the next seed, so no two share one. Inserting or reordering a tensor
  // changes the values of all those after it.
  uint32_t seed = 30;
  g.add_f32_tensor("enc.pre_encode.conv.0.weight", {m.subs_kernel, m.num_mels, d}, seed++);
  g.add_f32_tensor("enc.pre_encode.conv.0.bias", {d}, seed++);
  g.add_f32_tensor("enc.pre_encode.conv.2.weight", {m.subs_kernel, d, d}, seed++);
  g.add_f32_tensor("enc.pre_encode.conv.2.bias", {d}, seed++);
  const int64_t ff = m.d_ff;
  for (int i = 0; i < m.n_layers; ++i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    // Shapes list the innermost dimension first, so {d, ff} maps d inputs to ff outputs, and the
    // bias has one value per output.
    auto pair = [&](const std::string& name, std::vector<int64_t> w_ne, int64_t out) {
      g.add_f32_tensor(p + name + ".weight", w_ne, seed++);
      g.add_f32_tensor(p + name + ".bias", {out}, seed++);
    };
    pair("norm_ff1", {d}, d);
    pair("ff1.linear1", {d, ff}, ff);
    pair("ff1.linear2", {ff, d}, d);
    pair("norm_conv", {d}, d);
    // Doubles the channels to 2·d for the gated linear unit, which halves them again before the
    // depthwise kernel of d channels.
    pair("conv.pointwise1", {1, d, 2 * d}, 2 * d);
    pair("conv.depthwise", {m.conv_kernel, 1, d}, d);
    pair("conv.ln", {d}, d);
    pair("conv.pointwise2", {1, d, d}, d);
    pair("norm_attn", {d}, d);
    pair("attn.linear_q", {d, d}, d);
    pair("attn.linear_k", {d, d}, d);
    pair("attn.linear_v", {d, d}, d);
    pair("attn.linear_out", {d, d}, d);
    pair("norm_ff2", {d}, d);
    pair("ff2.linear1", {d, ff}, ff);
    pair("ff2.linear2", {ff, d}, d);
    pair("norm_out", {d}, d);
  }
  if (m.ctc) {
    g.add_f32_tensor("head.ctc.weight", {1, d, V}, seed++);
    g.add_f32_tensor("head.ctc.bias", {V}, seed++);
  } else {
    const int64_t H = m.pred_hidden;
    const int64_t J = m.joint_hidden;
    g.add_f32_tensor("pred.embed.weight", {H, V}, seed++);
    // The four LSTM gates are stacked in one matrix, hence 4·H outputs: 32 for the default 8
    // hidden units.
    g.add_f32_tensor("pred.lstm.0.Wx", {H, 4 * H}, seed++);
    g.add_f32_tensor("pred.lstm.0.Wh", {H, 4 * H}, seed++);
    g.add_f32_tensor("pred.lstm.0.bias", {4 * H}, seed++);
    g.add_f32_tensor("joint.enc.weight", {d, J}, seed++);
    g.add_f32_tensor("joint.enc.bias", {J}, seed++);
    g.add_f32_tensor("joint.pred.weight", {H, J}, seed++);
    g.add_f32_tensor("joint.pred.bias", {J}, seed++);
    g.add_f32_tensor("joint.out.weight", {J, V}, seed++);
    g.add_f32_tensor("joint.out.bias", {V}, seed++);
  }
  // Runs after everything has been added, so an edit can override or remove any key or tensor. The
  // check matters because calling an empty std::function throws.
  if (edit) edit(g);
  return g.write(path);
}

}  // namespace gigaam_test
